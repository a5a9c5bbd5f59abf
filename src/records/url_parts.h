#pragma once
#include <cstdint>
#include <string>

namespace marrowfen {

// The parts of a URL as the proxy splits it; every text is owned, and empty
// when absent.
struct UrlParts {
    std::string scheme;
    std::string host;
    int32_t port = 0;
    std::string path;
    std::string query;
};

}  // namespace marrowfen
