#include "base/address_range.h"

#include "base/number_parse.h"

namespace marrowfen {

IpAddress prefixMask(uint32_t prefix) {
    IpAddress mask{};
    for (uint32_t i = 0; i < 16 && prefix > 0; i++) {
        uint32_t bits = prefix < 8 ? prefix : 8;
        mask.bytes[i] = static_cast<uint8_t>(0xff00 >> bits);
        prefix -= bits;
    }
    return mask;
}

bool readAddressRange(const std::string& text, AddressRange* range) {
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    IpAddress base{};
    // inet_pton's forms only: a setting is written by hand, not by a client.
    if (!parseIpAddress(address.c_str(), &base)) return false;
    bool v4 = isIpv4(base) && address.find(':') == std::string::npos;
    uint32_t width = v4 ? 32 : 128;
    uint32_t prefix = width;
    if (slash != std::string::npos) {
        const char* digits = text.c_str() + slash + 1;
        NumberRead read = readDecimal(digits, width);
        if (!numberFits(read) || *read.end != '\0') return false;
        prefix = static_cast<uint32_t>(read.value);
    }
    IpAddress mask = prefixMask(prefix + (128 - width));
    for (int i = 0; i < 16; i++)
        if ((base.bytes[i] & ~mask.bytes[i]) != 0) return false;
    *range = AddressRange{base, mask};
    return true;
}

}  // namespace marrowfen
