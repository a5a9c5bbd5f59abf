#include "base/address_range.h"

#include <arpa/inet.h>

#include "base/number_parse.h"

namespace marrowfen {

bool readAddressRange(const std::string& text, AddressRange* range) {
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    in_addr parsed{};
    // Four dotted numbers only: a setting is written by hand, not by a client.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    uint32_t prefix = 32;
    if (slash != std::string::npos) {
        const char* digits = text.c_str() + slash + 1;
        NumberRead read = readDecimal(digits, 32);
        if (!numberFits(read) || *read.end != '\0') return false;
        prefix = static_cast<uint32_t>(read.value);
    }
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    uint32_t base = ntohl(parsed.s_addr);
    if ((base & ~mask) != 0) return false;
    *range = AddressRange{base, mask};
    return true;
}

}  // namespace marrowfen
