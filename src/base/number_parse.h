#pragma once
// Numbers read from outside text (the wire, files on disk, settings, the
// command line). Digits only: no sign, no blanks, no locale. A ceiling takes
// the place of the undefined overflow of atoi, and the caller learns where
// the digits ended, so that it decides what may follow them.
#include <cstdint>

namespace marrowfen {

struct NumberRead {
    uint64_t value;   // max when the digits stand for more; 0 without digits
    const char* end;  // past the last digit (all of them, also on overflow)
    bool empty;       // no digit at the start
    bool overflow;    // the digits stand for more than max
};

// Decimal digits at text, up to the first other byte or limit (when given).
NumberRead readDecimal(const char* text, uint64_t max, const char* limit = nullptr);
// The same for hexadecimal digits of either case.
NumberRead readHex(const char* text, uint64_t max, const char* limit = nullptr);

// Digits were there and they fit.
inline bool numberFits(const NumberRead& read) { return !read.empty && !read.overflow; }

}  // namespace marrowfen
