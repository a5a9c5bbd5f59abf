#include "net/url_parts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace marrowfen {

namespace {

struct UrlCase {
    const char* text;
    const char* scheme;
    const char* host;
    // Wider than a port number needs, because the parser reports -1, 70000 and INT32_MAX for ports
    // that cannot be used.
    int32_t port;
    const char* path;
    const char* query;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase;
// a failing case is then shown by its URL instead of as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class ParseUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsIntoParts) {
    const UrlCase& c = GetParam();
    UrlParts parts;
    ASSERT_EQ(parseUrl(&parts, c.text), 1);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlTest,
    testing::Values(UrlCase{"http://h.example:8080/a/b?x=1", "http", "h.example", 8080, "/a/b", "x=1"},
                    UrlCase{"h.example:443", "https", "h.example", 443, "", ""},
                    UrlCase{"http://h.example", "http", "h.example", 0, "", ""},
                    UrlCase{"http://h.example/", "http", "h.example", 0, "/", ""},
                    // the host ends only at ':', '/' or the end
                    UrlCase{"http://h.example?x", "http", "h.example?x", 0, "", ""},
                    UrlCase{"http://h.example/p?a?b", "http", "h.example", 0, "/p", "a?b"},
                    // several ':' in the host part: the last port wins
                    UrlCase{"http://h:1:2/p", "http", "h", 2, "/p", ""}, UrlCase{"FTP:///x/y", "FTP", "x", 0, "/y", ""},
                    UrlCase{"http:///", "http", "", 0, "", ""},
                    // a ':' only in the path leaves the host empty
                    UrlCase{"/a:b", "https", "", 0, "/a:b", ""},
                    // a port that cannot be one stays out of the 16-bit range
                    UrlCase{"http://h:99999999999999999999999/", "http", "h", INT32_MAX, "/", ""},
                    UrlCase{"http://h:70000/", "http", "h", 70000, "/", ""},
                    UrlCase{"http://h:x/", "http", "h", -1, "/", ""},
                    UrlCase{"http://h:-80/", "http", "h", -1, "/", ""},
                    UrlCase{"http://h: 81/", "http", "h", 81, "/", ""}, UrlCase{"http://h:/", "http", "h", 0, "/", ""},
                    // an IPv6 literal keeps its brackets; only a ':' behind them is a port
                    UrlCase{"http://[2001:db8::1]:8080/a?x", "http", "[2001:db8::1]", 8080, "/a", "x"},
                    UrlCase{"[fd00::2]:80", "https", "[fd00::2]", 80, "", ""},
                    UrlCase{"http://[::1]/", "http", "[::1]", 0, "/", ""},
                    UrlCase{"http://[::1]", "http", "[::1]", 0, "", ""},
                    UrlCase{"http://[::ffff:1.2.3.4]:1/", "http", "[::ffff:1.2.3.4]", 1, "/", ""}));

// Brackets hold an IPv6 address and nothing else: no zone, no IPv4, no
// name, and nothing between them and the port.
TEST(ParseUrl, RefusesBracketsAroundAnythingButAnIpv6Address) {
    for (const char* text :
         {"http://[fe80::1%25eth0]/", "http://[fe80::1%eth0]:80/", "[fe80::1%1]:443", "http://[::1/", "[fd00::2:80",
          "http://[1.2.3.4]/", "http://[]/", "http://[gg::1]/", "http://[::1]x:80/", "http://a[b]/"}) {
        UrlParts parts;
        EXPECT_EQ(parseUrl(&parts, text), 0) << text;
    }
}

TEST(ParseUrl, RefusesTextWithoutColonAndStoresNothing) {
    UrlParts parts;
    // A marker value: a refused parse must leave it in place.
    parts.host = "kept";
    EXPECT_EQ(parseUrl(&parts, "/just/a/path?q"), 0);
    EXPECT_EQ(parts.host, "kept");
    EXPECT_EQ(parseUrl(&parts, ""), 0);
}

TEST(ParseUrl, LeavesTheCallersTextAlone) {
    char text[] = "http://h:81/p";
    UrlParts parts;
    ASSERT_EQ(parseUrl(&parts, text), 1);
    EXPECT_STREQ(text, "http://h:81/p");
}

TEST(FreeUrlParts, EmptiesEverything) {
    UrlParts parts;
    // Each part is filled here, the port with 81, so that every check below sees a real change.
    ASSERT_EQ(parseUrl(&parts, "http://h:81/p?q"), 1);
    freeUrlParts(&parts);
    EXPECT_TRUE(parts.scheme.empty() && parts.host.empty() && parts.path.empty() && parts.query.empty());
    EXPECT_EQ(parts.port, 0);
}

// Only port 0 is filled in: https in any letter case gives 443, any other scheme here 80, and a
// port already set, such as 8443, stays.
TEST(DefaultPort, ByScheme) {
    struct {
        const char* scheme;
        int32_t port;
        int32_t expected;
    } cases[] = {
        {"https", 0, 443}, {"HTTPS", 0, 443}, {"HtTpS", 0, 443},     {"http", 0, 80},
        {"ftp", 0, 80},    {"", 0, 80},       {"https", 8443, 8443}, {"http", 81, 81},
    };
    for (const auto& c : cases) {
        UrlParts parts;
        parts.scheme = c.scheme;
        parts.port = c.port;
        EXPECT_EQ(defaultPort(&parts), c.expected) << c.scheme << " " << c.port;
        EXPECT_EQ(parts.port, c.expected) << "stored";
    }
}

TEST(PercentEncode, KeepsLettersAndDigitsOnly) {
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a b/c", "a%20b%2fc"}, {"\xe9", "%e9"}, {"AZaz09", "AZaz09"}, {"-._~", "%2d%2e%5f%7e"}, {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        percentEncode(out, sizeof out, c.text);
        EXPECT_STREQ(out, c.expected) << c.text;
    }
}

TEST(PercentEncode, StopsSoThatTheResultFits) {
    // Every size from 1 upwards: never a byte beyond size, always terminated,
    // and always a prefix of the full encoding cut at a whole %xx.
    const char* text = "ab cd/ef";
    const std::string full = "ab%20cd%2fef";
    // The full encoding has 12 characters, so sizes 1 to 12 force a cut, and from 13 on it fits
    // with its terminator.
    for (size_t size = 1; size <= 20; size++) {
        char out[32];
        // The filler makes a write past the limit visible: out[size] is the first byte the encoder
        // must not touch.
        memset(out, '#', sizeof out);
        percentEncode(out, size, text);
        size_t length = strlen(out);
        ASSERT_LT(length, size) << size;
        EXPECT_EQ(out[size], '#') << size;
        EXPECT_EQ(full.compare(0, length, out), 0) << size << " " << out;
        EXPECT_NE(out[length ? length - 1 : 0], '%') << size;
    }
    char big[64];
    percentEncode(big, sizeof big, text);
    EXPECT_EQ(big, full);
}

TEST(HostLiteral, DottedFormsAndBracketedIpv6Only) {
    const struct {
        const char* host;
        const char* address;  // null: not a literal
    } cases[] = {
        {"127.0.0.3", "127.0.0.3"},
        {"0x7f000003", "127.0.0.3"},
        {"[::1]", "::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"::1", nullptr},
        {"[1.2.3.4]", nullptr},
        {"example.com", nullptr},
        {"[fe80::1%eth0]", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        IpAddress addr{};
        ASSERT_EQ(hostLiteral(c.host, &addr), c.address != nullptr) << c.host;
        if (c.address) {
            EXPECT_EQ(ipText(addr), c.address) << c.host;
        }
    }
}

// The URL text keeps everything around the host as it came.
TEST(SettleHost, RewritesTheHostInPartsAndUrlText) {
    const struct {
        const char* url;
        const char* host;
        const char* settled;
    } cases[] = {
        {"http://0x7f000003:8080/a?b=C", "127.0.0.3", "http://127.0.0.3:8080/a?b=C"},
        {"HTTP://Example.COM./Path", "example.com", "HTTP://example.com/Path"},
        {"connect://2130706435:443", "127.0.0.3", "connect://127.0.0.3:443"},
        {"socks://127.0.3:80", "127.0.0.3", "socks://127.0.0.3:80"},
        {"http://010.0.0.1/", "8.0.0.1", "http://8.0.0.1/"},
        {"http://example.com/0x7f000003", "example.com", "http://example.com/0x7f000003"},
        {"http://256.1.1.1/", "256.1.1.1", "http://256.1.1.1/"},
        {"http://.../", "...", "http://.../"},
        // one spelling of an IPv6 literal: lower case, shortest, in brackets
        {"http://[2001:DB8:0:0:0:0:0:1]:81/p", "[2001:db8::1]", "http://[2001:db8::1]:81/p"},
        {"connect://[FD00:0::2]:80", "[fd00::2]", "connect://[fd00::2]:80"},
        {"http://[2001:db8:0:1:0:0:0:1]/", "[2001:db8:0:1::1]", "http://[2001:db8:0:1::1]/"},
        {"http://[::ffff:7f00:3]/", "127.0.0.3", "http://127.0.0.3/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UrlParts parts;
        char* url = strdup(c.url);
        ASSERT_EQ(parseUrl(&parts, url), 1);
        settleHost(&url, &parts);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_STREQ(url, c.settled);
        free(url);
    }
}

}  // namespace

}  // namespace marrowfen
