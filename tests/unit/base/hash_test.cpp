#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen {

namespace {

// Expected values were computed independently; cache file names on disk are
// derived from them, so any change here breaks existing caches.
TEST(HashBytesTest, KnownValues) {
    const struct {
        uint32_t seed;
        std::string bytes;
        uint32_t expected;
    } cases[] = {
        {0, "", 0},
        {0, "abc", 0x024A0126},
        {1, "abc", 0x024D0127},
        {0, "\xE9", 0x00CA00CA},  // a high byte subtracts
        {0, "http://a/b", 0x13ba034a},
        // Reduction happens only at 5552-byte block ends.
        {0, std::string(5552, '\xE9'), 0xcadd0df3},
        {0, std::string(5553, '\xE9'), 0xd8b90ddc},
        {0, std::string(11105, '\xE9'), 0x49691bcf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(hashBytes(c.seed, c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.expected);
    }
}

TEST(HashBytesTest, NullBytesGiveOne) {
    EXPECT_EQ(hashBytes(0, nullptr, 0), 1u);
    EXPECT_EQ(hashBytes(0, nullptr, 100), 1u);
}

// For text below 0x80 the result is RFC 1950's Adler-32 started from 0,
// here over more than two blocks.
TEST(HashBytesTest, LongTextMatchesAdler32FromZero) {
    std::string text;
    for (int i = 0; i < 12000; i++) text += static_cast<char>((i * 7 + 13) % 95 + 32);
    EXPECT_EQ(hashBytes(0, text.data(), static_cast<int32_t>(text.size())), 0x1c7c77b1u);
}

}  // namespace

}  // namespace marrowfen
