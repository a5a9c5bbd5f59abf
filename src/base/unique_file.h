#pragma once
// A stream with one owner, closed when it lets it go, on every path out of
// the function that opened it.
#include <cstdio>
#include <memory>

namespace marrowfen {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace marrowfen
