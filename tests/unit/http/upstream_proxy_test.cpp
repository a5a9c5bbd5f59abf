#include "http/upstream_proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen {

namespace {

TEST(UpstreamProxyArgument, NamesAnHttpOrSocks5UpstreamOrNothing) {
    struct Case {
        const char* argument;
        int32_t kind;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"proxy.example:3128", UPSTREAM_HTTP, "proxy.example", 3128},
        {"10.0.0.1:8080", UPSTREAM_HTTP, "10.0.0.1", 8080},
        {"gate-1.example:1", UPSTREAM_HTTP, "gate-1.example", 1},
        {"gate.example:65535", UPSTREAM_HTTP, "gate.example", 65535},
        {"socks5://127.0.0.9:1080", UPSTREAM_SOCKS5, "127.0.0.9", 1080},
        {"[2001:DB8:0::7]:3128", UPSTREAM_HTTP, "[2001:db8::7]", 3128},
        {"socks5://[::1]:1080", UPSTREAM_SOCKS5, "[::1]", 1080},
        {"[::ffff:10.0.0.1]:8080", UPSTREAM_HTTP, "10.0.0.1", 8080},
        {"2001:db8::7:3128", UPSTREAM_NONE, "", 0},
        {"[fe80::1%eth0]:3128", UPSTREAM_NONE, "", 0},
        {"[10.0.0.1]:3128", UPSTREAM_NONE, "", 0},
        {"[::1]3128", UPSTREAM_NONE, "", 0},
        {"", UPSTREAM_NONE, "", 0},
        {"proxy.example", UPSTREAM_NONE, "", 0},
        {"proxy.example:", UPSTREAM_NONE, "", 0},
        {":3128", UPSTREAM_NONE, "", 0},
        {"proxy.example:0", UPSTREAM_NONE, "", 0},
        {"proxy.example:65536", UPSTREAM_NONE, "", 0},
        {"proxy.example:0000080", UPSTREAM_NONE, "", 0},
        {"proxy.example:-80", UPSTREAM_NONE, "", 0},
        {"proxy example:80", UPSTREAM_NONE, "", 0},
        {"http://proxy.example:80", UPSTREAM_NONE, "", 0},
        {"socks5://:1080", UPSTREAM_NONE, "", 0},
        {"socks4://proxy.example:1080", UPSTREAM_NONE, "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.argument);
        UpstreamProxy proxy = parseUpstreamProxy(k.argument);
        EXPECT_EQ(proxy.kind, k.kind);
        EXPECT_EQ(proxy.host, k.host);
        EXPECT_EQ(proxy.port, k.port);
    }
    EXPECT_EQ(parseUpstreamProxy(nullptr).kind, UPSTREAM_NONE);
}

// Builds the string value by value because replies contain zero bytes, and a string made from a
// plain literal would end at the first of them.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// The pointer is valid only as long as the string it was taken from.
const unsigned char* data(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The length is 4 head bytes, the address and 2 port bytes: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 =
// 22 for IPv6. A name adds its length byte, so "gateway" gives 4 + 1 + 7 + 2 = 14. The truncated
// IPv6 case has 21 bytes, one too few.
TEST(Socks5Reply, IsReadInFullWithEveryKindOfBoundAddress) {
    struct Case {
        const char* name;
        std::string reply;
        int answer;
        unsigned char code;
        int32_t length;
    } cases[] = {
        {"ok, IPv4", bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}), SOCKS5_REPLY_DONE, 0, 10},
        {"ok, IPv6", bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}), SOCKS5_REPLY_DONE, 0, 22},
        {"ok, name", bytes({5, 0, 0, 3, 7}) + "gateway" + bytes({4, 56}), SOCKS5_REPLY_DONE, 0, 14},
        {"ok, empty name", bytes({5, 0, 0, 3, 0, 4, 56}), SOCKS5_REPLY_DONE, 0, 7},
        // The origin's first bytes behind the reply are not part of it.
        {"ok, data behind", bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "220 hello", SOCKS5_REPLY_DONE, 0, 10},
        {"general failure", bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 1, 10},
        {"not allowed", bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 2, 10},
        {"network unreachable", bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 3, 10},
        {"host unreachable", bytes({5, 4, 0, 3, 1, 'h', 0, 0}), SOCKS5_REPLY_DONE, 4, 8},
        {"refused", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 5, 10},
        {"TTL expired", bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 6, 10},
        {"command not supported", bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 7, 10},
        {"address type not supported", bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 8, 10},
        {"unknown code", bytes({5, 0xff, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_DONE, 0xff, 10},
        {"version 4", bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_BAD, 0, 0},
        {"version 0 (a SOCKS 4 reply)", bytes({0, 90, 0, 80, 1, 2, 3, 4}), SOCKS5_REPLY_BAD, 0, 0},
        {"an HTTP answer", "HTTP/1.1 400 Bad Request\r\n\r\n", SOCKS5_REPLY_BAD, 0, 0},
        {"reserved byte set", bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_BAD, 0, 0},
        {"address type 2", bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}), SOCKS5_REPLY_BAD, 0, 0},
        {"nothing", "", SOCKS5_REPLY_MORE, 0, 0},
        {"truncated in the head", bytes({5, 0, 0}), SOCKS5_REPLY_MORE, 0, 0},
        {"truncated IPv4", bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f}), SOCKS5_REPLY_MORE, 0, 0},
        {"truncated name length", bytes({5, 0, 0, 3}), SOCKS5_REPLY_MORE, 0, 0},
        {"truncated name", bytes({5, 0, 0, 3, 200}) + std::string(150, 'n'), SOCKS5_REPLY_MORE, 0, 0},
        {"truncated IPv6", bytes({5, 0, 0, 4}) + std::string(17, '\0'), SOCKS5_REPLY_MORE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socks5Reply reply;
        int answer = readSocks5Reply(data(c.reply), static_cast<int32_t>(c.reply.size()), &reply);
        EXPECT_EQ(answer, c.answer);
        // The code and length columns mean something only for complete replies; in the other rows
        // they are fillers and are not compared.
        if (answer != SOCKS5_REPLY_DONE) continue;
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.length, c.length);
        // Any shorter part of a complete reply is only its beginning.
        for (int32_t n = 0; n < c.length; n++) {
            // For a reply of 10 bytes this tries lengths 0 to 9. A caller can therefore ask again
            // after each read, and an error code in the second byte is not reported before the
            // whole reply has arrived.
            Socks5Reply partial;
            EXPECT_EQ(readSocks5Reply(data(c.reply), n, &partial), SOCKS5_REPLY_MORE) << n;
        }
    }
}

// The code is a full byte sent by the other side, so values beyond the known ones, such as 9 and
// 255, must also give a printable text.
TEST(Socks5Reply, CodesHaveTheirMeaningsForTheLog) {
    EXPECT_STREQ(socks5ReplyText(5), "connection refused");
    EXPECT_STREQ(socks5ReplyText(2), "not allowed by its rules");
    EXPECT_STREQ(socks5ReplyText(9), "unknown reply code");
    EXPECT_STREQ(socks5ReplyText(255), "unknown reply code");
}

}  // namespace

}  // namespace marrowfen
