#pragma once
#include <cstdint>
#include <string>

namespace marrowfen {

// IPv4 addresses a (host byte order) with (a & mask) == base.
struct AddressRange {
    uint32_t base;
    uint32_t mask;
};

// A dotted address ("127.0.0.2") or a CIDR range ("127.0.0.0/8"); false for
// anything else, bits past the prefix included.
bool readAddressRange(const std::string& text, AddressRange* range);

inline bool inRange(const AddressRange& range, uint32_t hostOrder) { return (hostOrder & range.mask) == range.base; }

inline bool inAnyRange(const AddressRange* ranges, int32_t count, uint32_t hostOrder) {
    for (int32_t i = 0; i < count; i++)
        if (inRange(ranges[i], hostOrder)) return true;
    return false;
}

}  // namespace marrowfen
