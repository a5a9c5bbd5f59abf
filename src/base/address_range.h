#pragma once
#include <cstdint>
#include <string>

#include "base/ip_address.h"

namespace marrowfen {

// Addresses a with (a & mask) == base; an IPv4 range holds mapped addresses
// only.
struct AddressRange {
    IpAddress base;
    IpAddress mask;
};

// An address ("127.0.0.2", "::1") or a CIDR range ("127.0.0.0/8",
// "fc00::/7"); false for anything else, bits past the prefix included.
bool readAddressRange(const std::string& text, AddressRange* range);

inline bool inRange(const AddressRange& range, const IpAddress& a) {
    uint64_t v[2], m[2], b[2];
    memcpy(v, a.bytes, 16);
    memcpy(m, range.mask.bytes, 16);
    memcpy(b, range.base.bytes, 16);
    return ((v[0] & m[0]) == b[0]) & ((v[1] & m[1]) == b[1]);
}

inline bool inAnyRange(const AddressRange* ranges, int32_t count, const IpAddress& a) {
    for (int32_t i = 0; i < count; i++)
        if (inRange(ranges[i], a)) return true;
    return false;
}

// The mask of the first prefix bits.
IpAddress prefixMask(uint32_t prefix);

}  // namespace marrowfen
