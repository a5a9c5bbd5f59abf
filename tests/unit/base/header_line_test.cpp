#include "base/header_line.h"

#include <gtest/gtest.h>

namespace marrowfen {

namespace {

TEST(HeaderValueTest, NameMatchesInAnyCaseOfItsLettersOnly) {
    const struct {
        const char* line;
        const char* name;
        const char* value;  // what follows the name, or null for no match
    } cases[] = {
        {"content-length: 5", "content-length:", " 5"},
        {"Content-LENGTH:5\r", "content-length:", "5\r"},
        {"content-length:", "content-length:", ""},
        {"Content-Type: text/html", "content-length:", nullptr},
        {"Content-", "content-length:", nullptr},  // the line ends first
        {"", "expires:", nullptr},
        {"Cont\xc9nt-Length: 5", "content-length:", nullptr},
        // Bytes that differ by the case bit but are not letters.
        {"x[: 1", "x{:", nullptr},
        {"x@: 1", "x`:", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const char* value = headerValue(c.line, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        }
    }
}

}  // namespace

}  // namespace marrowfen
