/*
 * Both readers share one digit loop that differs only in base and reports value, end and overflow
 * together.
 */
#include "base/number_parse.h"

namespace marrowfen {

namespace {

int digitValue(char c, unsigned base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// With max 255 in base 10, after 25 a digit 5 passes since (255 - 5) / 10 is 25, but a 6 overflows
// since (255 - 6) / 10 is 24. limit is tested before the byte is read, so text needs no NUL when
// one is given.
NumberRead readDigits(const char* text, uint64_t max, const char* limit, unsigned base) {
    NumberRead read{0, text, true, false};
    const char* p = text;
    for (; limit == nullptr || p < limit; p++) {
        int digit = digitValue(*p, base);
        if (digit < 0) break;
        read.empty = false;
        // Later digits are still skipped so that end lands past the whole number.
        if (read.overflow) continue;
        // value * base + digit > max, asked without computing it.
        if (static_cast<uint64_t>(digit) > max || read.value > (max - static_cast<uint64_t>(digit)) / base) {
            read.overflow = true;
            read.value = max;
        } else {
            read.value = read.value * base + static_cast<uint64_t>(digit);
        }
    }
    read.end = p;
    return read;
}

}  // namespace

NumberRead readDecimal(const char* text, uint64_t max, const char* limit) { return readDigits(text, max, limit, 10); }

NumberRead readHex(const char* text, uint64_t max, const char* limit) { return readDigits(text, max, limit, 16); }

}  // namespace marrowfen
