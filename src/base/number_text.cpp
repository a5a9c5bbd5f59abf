/*
 * Writes integers and IPv4 addresses as text by peeling off digits with division or shifts. The
 * append functions collect digits lowest first in a local array, then copy them out backwards.
 */
#include "base/number_text.h"

#include <cstring>

namespace marrowfen {

void appendDecimal(std::string& out, long long value) {
    char digits[24];
    int n = 0;
    // Negated in unsigned arithmetic, because -value would overflow for the smallest long long.
    unsigned long long v =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) out += '-';
    while (n > 0) out += digits[--n];
}

void appendHex(std::string& out, unsigned value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

int formatDotted(uint32_t addr, char* out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&addr);
    char* p = out;
    for (int i = 0; i < 4; i++) {
        unsigned b = bytes[i];
        if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
        // The test is on b, not on the digit itself, so 105 keeps its middle zero.
        if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
        *p++ = static_cast<char>('0' + b % 10);
        if (i < 3) *p++ = '.';
    }
    *p = 0;
    return static_cast<int>(p - out);
}

std::string dotted(uint32_t addr) {
    char text[16];
    return std::string(text, static_cast<size_t>(formatDotted(addr, text)));
}

}  // namespace marrowfen
