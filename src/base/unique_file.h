#pragma once
// Streams with one owner, closed when it lets them go, on every path out of
// the function that opened them.
#include <dirent.h>

#include <cstdio>
#include <memory>

namespace marrowfen {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace marrowfen
