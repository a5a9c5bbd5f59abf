#pragma once
// A record's body framer as the relay leaves it after `bytes` body bytes.
#include <cstdint>
#include <string>

#include "http1/body_framer.h"

namespace marrowfen {

inline BodyFramer framedAfter(BodyFramer framer, int64_t bytes) {
    const std::string filler(64 * 1024, 'x');
    while (bytes > 0) {
        size_t piece = bytes < static_cast<int64_t>(filler.size()) ? static_cast<size_t>(bytes) : filler.size();
        framer.feed(filler.data(), piece);
        bytes -= static_cast<int64_t>(piece);
    }
    return framer;
}

}  // namespace marrowfen
