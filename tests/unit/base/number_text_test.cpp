/*
 * Compares the decimal, hexadecimal and dotted-address writers with the C library's output for the
 * same numbers, including zero and the ends of each range.
 */
#include "base/number_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace marrowfen {

namespace {

// The hand-written forms must be what printf and inet_ntoa write.
TEST(NumberTextTest, DecimalAndHexAsPrintfWritesThem) {
    for (long long v : {0LL, 7LL, -1LL, 10LL, 51234LL, -2147483648LL, 1234567890123LL, LLONG_MAX, LLONG_MIN}) {
        SCOPED_TRACE(v);
        char expected[32];
        snprintf(expected, sizeof expected, "%lli", v);
        // Starting from x shows that the number is appended and earlier text kept. LLONG_MIN is
        // among the values because its positive counterpart does not fit a long long.
        std::string out = "x";
        appendDecimal(out, v);
        EXPECT_EQ(out, std::string("x") + expected);
    }
    for (unsigned v : {0u, 0xfu, 0x10u, 0x5f5e1000u, UINT_MAX}) {
        SCOPED_TRACE(v);
        char expected[16];
        snprintf(expected, sizeof expected, "%x", v);
        std::string out;
        appendHex(out, v);
        EXPECT_EQ(out, expected);
    }
}

TEST(NumberTextTest, DottedAddressAsInetNtoaWritesIt) {
    for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.0.5", "1.20.100.9", "127.0.0.2", "192.168.1.20"}) {
        SCOPED_TRACE(text);
        in_addr a{};
        ASSERT_EQ(inet_aton(text, &a), 1);
        char out[16];
        EXPECT_EQ(formatDotted(a.s_addr, out), static_cast<int>(strlen(text)));
        EXPECT_STREQ(out, inet_ntoa(a));
    }
}

}  // namespace

}  // namespace marrowfen
