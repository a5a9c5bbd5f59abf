/*
 * Runs a table of texts through the decimal and hexadecimal readers and checks what a read
 * reports: value, end, empty and overflow. A read takes the digits at the very start of the text
 * and holds the value at a ceiling given by the caller. It is usable when it is neither empty nor
 * overflowing.
 */
#include "base/number_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace marrowfen {

namespace {

struct Case {
    const char* text;
    bool hex;
    uint64_t max;
    // 0 when no digit was found, and max itself after an overflow: 70000 against 65535 gives
    // 65535.
    uint64_t value;
    size_t digits;  // where the read stopped
    bool empty;
    bool overflow;
};

// Signs, spaces and a 0x prefix are not digits, so -5 is empty and 0x10 reads as 0 and stops at
// the x. The ceiling is inclusive.
const Case kCases[] = {
    {"0", false, 10, 0, 1, false, false},
    {"200 OK", false, 999, 200, 3, false, false},
    {"007", false, 999, 7, 3, false, false},
    {"65535", false, 65535, 65535, 5, false, false},
    {"65536", false, 65535, 65535, 5, false, true},
    {"70000/x", false, 65535, 65535, 5, false, true},
    {"18446744073709551615", false, UINT64_MAX, UINT64_MAX, 20, false, false},
    {"18446744073709551616", false, UINT64_MAX, UINT64_MAX, 20, false, true},
    // Every digit is read, also past the overflow, and none wraps around.
    {"99999999999999999999999999;x", false, UINT64_MAX, UINT64_MAX, 26, false, true},
    {"1", false, 0, 0, 1, false, true},
    {"", false, 10, 0, 0, true, false},
    {" 12", false, 99, 0, 0, true, false},
    {"-5", false, 99, 0, 0, true, false},
    {"+5", false, 99, 0, 0, true, false},
    {"12abc", false, 99, 12, 2, false, false},
    {"ff", false, 99, 0, 0, true, false},
    {"ff", true, 255, 255, 2, false, false},
    {"1aF;ext", true, UINT32_MAX, 0x1af, 3, false, false},
    {"100", true, 255, 255, 3, false, true},
    {"ffffffffffffffff", true, UINT64_MAX, UINT64_MAX, 16, false, false},
    {"10000000000000000", true, UINT64_MAX, UINT64_MAX, 17, false, true},
    {"g1", true, 99, 0, 0, true, false},
    {"0x10", true, 99, 0, 1, false, false},
};

TEST(NumberParseTest, DigitsCeilingAndWhereTheyEnd) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + (c.hex ? " (hex)" : ""));
        NumberRead read = c.hex ? readHex(c.text, c.max) : readDecimal(c.text, c.max);
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.end, c.text + c.digits);
        EXPECT_EQ(read.empty, c.empty);
        EXPECT_EQ(read.overflow, c.overflow);
        EXPECT_EQ(numberFits(read), !c.empty && !c.overflow);
    }
}

// Bytes that are not a string end at the limit, even when digits follow.
TEST(NumberParseTest, StopsAtTheLimit) {
    // The array has no terminator, so the limit alone keeps the reader from running on through 3
    // and 4 and past the end.
    const char bytes[] = {'1', '2', '3', '4'};
    NumberRead read = readDecimal(bytes, 9999, bytes + 2);
    EXPECT_EQ(read.value, 12u);
    EXPECT_EQ(read.end, bytes + 2);
    read = readHex(bytes, 0xffff, bytes);
    EXPECT_TRUE(read.empty);
    EXPECT_EQ(read.end, bytes);
}

}  // namespace

}  // namespace marrowfen
