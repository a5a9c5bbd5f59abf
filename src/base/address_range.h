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

}  // namespace marrowfen
