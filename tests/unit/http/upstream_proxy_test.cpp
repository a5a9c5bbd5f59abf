#include "http/upstream_proxy.h"

#include <gtest/gtest.h>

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

}  // namespace
