#include "net/proxy_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace marrowfen {

namespace {

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version/command, family/transport, the
// length word, then block (addresses and TLVs).
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    std::string h = kV2Signature;
    h += static_cast<char>(0x20 | command);
    h += static_cast<char>(family);
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

// Source 192.0.2.7:40000, destination 198.51.100.1:8080.
const std::string kInetBlock("\xC0\x00\x02\x07\xC6\x33\x64\x01\x9C\x40\x1F\x90", 12);
// Source ::ffff:192.0.2.7 port 513, destination ::1 port 8080.
const std::string kMappedBlock(std::string(10, '\0') + std::string("\xFF\xFF\xC0\x00\x02\x07", 6) +
                               std::string(15, '\0') + "\x01\x02\x01\x1F\x90");
const std::string kTlvs("\x04\x00\x02zz\x20\x00\x05\x01\x00\x00\x00\x00", 13);

struct GoodCase {
    const char* name;
    std::string bytes;
    size_t used;
    ProxySourceFamily family;
    const char* source;  // what proxySourceAddress gives as text, null when it refuses
    uint16_t port;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodHeaders : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodHeaders, ReadWithTheirLengthAndSource) {
    const GoodCase& c = GetParam();
    // The client's own bytes follow the header and are not taken.
    std::string bytes = c.bytes + "GET http://h/ HTTP/1.0\r\n";
    ProxyHeader h = parseProxyHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ASSERT_EQ(h.state, PROXY_DONE) << (h.why ? h.why : "");
    EXPECT_EQ(h.used, c.used);
    EXPECT_EQ(h.family, c.family);
    IpAddress addr{};
    ASSERT_EQ(proxySourceAddress(h, &addr), c.source != nullptr);
    if (c.source) {
        EXPECT_EQ(ipText(addr), c.source);
        EXPECT_EQ(h.sourcePort, c.port);
    }
}

const std::string kTcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 40000 8080\r\n";
// The longest line version 1 allows: 107 bytes with CR LF.
const std::string kLongestUnknown = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Headers, GoodHeaders,
    testing::Values(
        GoodCase{"v1 TCP4", kTcp4, kTcp4.size(), PROXY_SOURCE_IPV4, "192.0.2.7", 40000},
        GoodCase{"v1 TCP6 mapped", "PROXY TCP6 ::ffff:10.1.2.3 ::1 65535 0\r\n", 40, PROXY_SOURCE_IPV6, "10.1.2.3",
                 65535},
        GoodCase{"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n", 40, PROXY_SOURCE_IPV6, "2001:db8::1", 1},
        GoodCase{"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 15, PROXY_SOURCE_LOCAL, nullptr, 0},
        GoodCase{"v1 UNKNOWN longest", kLongestUnknown, 107, PROXY_SOURCE_LOCAL, nullptr, 0},
        GoodCase{"v2 TCP4", v2(1, 0x11, kInetBlock), 28, PROXY_SOURCE_IPV4, "192.0.2.7", 40000},
        GoodCase{"v2 TCP4 with TLVs", v2(1, 0x11, kInetBlock + kTlvs), 41, PROXY_SOURCE_IPV4, "192.0.2.7", 40000},
        GoodCase{"v2 TCP6 mapped", v2(1, 0x21, kMappedBlock), 52, PROXY_SOURCE_IPV6, "192.0.2.7", 513},
        GoodCase{"v2 LOCAL", v2(0, 0x00, ""), 16, PROXY_SOURCE_LOCAL, nullptr, 0},
        // a health check may still fill in addresses; they are not the client's
        GoodCase{"v2 LOCAL with addresses", v2(0, 0x11, kInetBlock + kTlvs), 41, PROXY_SOURCE_LOCAL, nullptr, 0},
        GoodCase{"v2 PROXY unspecified", v2(1, 0x00, kTlvs), 29, PROXY_SOURCE_LOCAL, nullptr, 0},
        GoodCase{"v2 UNIX", v2(1, 0x31, std::string(216, '\0')), 232, PROXY_SOURCE_UNIX, nullptr, 0},
        GoodCase{"v2 longest", v2(1, 0x11, kInetBlock + std::string(508, '\0')), 536, PROXY_SOURCE_IPV4, "192.0.2.7",
                 40000}),
    [](const testing::TestParamInfo<GoodCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

struct OtherCase {
    const char* name;
    std::string bytes;
    ProxyParseState state;
};

void PrintTo(const OtherCase& c, std::ostream* os) { *os << c.name; }

class OtherHeaders : public testing::TestWithParam<OtherCase> {};

TEST_P(OtherHeaders, NeedMoreNoneOrBadWithAReason) {
    const OtherCase& c = GetParam();
    ProxyHeader h = parseProxyHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(h.state, c.state);
    EXPECT_EQ(h.why != nullptr, c.state == PROXY_BAD);
}

std::string v2With(size_t at, char byte) {
    std::string h = v2(1, 0x11, kInetBlock);
    h[at] = byte;
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, OtherHeaders,
    testing::Values(OtherCase{"nothing yet", "", PROXY_NEED_MORE},
                    OtherCase{"v1 signature begun", "PROX", PROXY_NEED_MORE},
                    OtherCase{"v1 line begun", "PROXY TCP4 192.0.2.7 198.51", PROXY_NEED_MORE},
                    OtherCase{"v2 signature begun", kV2Signature.substr(0, 7), PROXY_NEED_MORE},
                    OtherCase{"v2 fixed part begun", v2(1, 0x11, kInetBlock).substr(0, 15), PROXY_NEED_MORE},
                    OtherCase{"v2 addresses begun", v2(1, 0x11, kInetBlock).substr(0, 27), PROXY_NEED_MORE},
                    OtherCase{"request", "GET http://h/ HTTP/1.1\r\n", PROXY_NONE},
                    OtherCase{"request with P", "POST http://h/ HTTP/1.1\r\n", PROXY_NONE},
                    OtherCase{"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", PROXY_NONE},
                    OtherCase{"SOCKS 5", std::string("\x05\x01\x00", 3), PROXY_NONE},
                    OtherCase{"empty line", "\r\nGET", PROXY_NONE},
                    OtherCase{"bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", PROXY_BAD},
                    OtherCase{"too long", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", PROXY_BAD},
                    OtherCase{"no line end in 107 bytes", "PROXY TCP4 " + std::string(200, '1'), PROXY_BAD},
                    OtherCase{"NUL", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33), PROXY_BAD},
                    OtherCase{"TCP5", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", PROXY_BAD},
                    OtherCase{"no protocol", "PROXY \r\n", PROXY_BAD},
                    OtherCase{"too few fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", PROXY_BAD},
                    OtherCase{"too many fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", PROXY_BAD},
                    OtherCase{"double space", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", PROXY_BAD},
                    OtherCase{"octet past 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", PROXY_BAD},
                    OtherCase{"IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", PROXY_BAD},
                    OtherCase{"IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", PROXY_BAD},
                    OtherCase{"port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", PROXY_BAD},
                    OtherCase{"signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", PROXY_BAD},
                    OtherCase{"port of six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 000080 2\r\n", PROXY_BAD},
                    OtherCase{"v2 version 1", v2With(12, '\x11'), PROXY_BAD},
                    OtherCase{"v2 command 2", v2With(12, '\x22'), PROXY_BAD},
                    OtherCase{"v2 datagram", v2With(13, '\x12'), PROXY_BAD},
                    OtherCase{"v2 family 4", v2With(13, '\x41'), PROXY_BAD},
                    OtherCase{"v2 IPv4 block short", v2(1, 0x11, kInetBlock.substr(0, 11)), PROXY_BAD},
                    OtherCase{"v2 IPv6 block short", v2(1, 0x21, kMappedBlock.substr(0, 35)), PROXY_BAD},
                    OtherCase{"v2 UNIX block short", v2(1, 0x31, std::string(215, '\0')), PROXY_BAD},
                    // refused at its length word, before the bytes it announces arrive
                    OtherCase{"v2 past 536 bytes", v2(1, 0x11, kInetBlock + std::string(509, '\0')).substr(0, 16),
                              PROXY_BAD}),
    [](const testing::TestParamInfo<OtherCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ProxySignature, TellsAStartFromAWholeSignature) {
    struct Case {
        std::string bytes;
        ProxyParseState state;
    } cases[] = {
        {"P", PROXY_NEED_MORE},        {"PROXY", PROXY_NEED_MORE}, {"PROXY ", PROXY_DONE},
        {"PROXY garbage", PROXY_DONE}, {"PROXYZ", PROXY_NONE},     {"PUT ", PROXY_NONE},
        {"\r\n\r\n", PROXY_NEED_MORE}, {kV2Signature, PROXY_DONE}, {"\r\n\r\nX", PROXY_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxySignature(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.state)
            << c.bytes;
}

}  // namespace

}  // namespace marrowfen
