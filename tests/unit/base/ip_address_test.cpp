/*
 * Checks that an IpAddress keeps its value on the ways in and out of it: text, bracketed host
 * text, sockaddr and membership in an AddressRange. Tables of literal rows go through the ip()
 * helper and are compared with expected text or with another IpAddress. An IPv4 address and its
 * ::ffff: mapped form are expected to be one and the same value, which the sockaddr and range
 * tests depend on.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "unit/support/observed.h"

#include "base/address_range.h"

namespace marrowfen {

namespace {

IpAddress ip(const char* text) { return unit_support::ipOf(text); }

// RFC 5952: lower case, no leading zeros, the first longest run of two or
// more zero groups as "::"; IPv4 and mapped addresses as dotted decimal.
TEST(IpAddress, TextIsTheShortestCanonicalForm) {
    // In 2001:db8:0:0:1:0:0:0 the zero runs are two and three groups long, so the second shrinks
    // to "::"; in 2001:db8:0:0:1:0:0:1 both are two long and the first one wins.
    const struct {
        const char* in;
        const char* out;
        bool v4;
    } cases[] = {
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", false},
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", false},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
        {"0:0:0:0:0:0:0:0", "::", false},
        {"::1", "::1", false},
        {"1::", "1::", false},
        {"fe80::a:0:0:1", "fe80::a:0:0:1", false},
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
        {"::ffff:c000:201", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.1", true},
        {"0.0.0.0", "0.0.0.0", true},
        {"::192.0.2.1", "::c000:201", false},  // the old compatible form is plain IPv6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        IpAddress a = ip(c.in);
        EXPECT_EQ(ipText(a), c.out);
        EXPECT_EQ(isIpv4(a), c.v4);
        // Brackets keep the colons of an IPv6 address apart from the one before a port; IPv4 needs
        // none.
        EXPECT_EQ(ipHostText(a), c.v4 ? std::string(c.out) : "[" + std::string(c.out) + "]");
        EXPECT_EQ(ip(ipText(a).c_str()), a) << "the text reads back as the same address";
    }
    // Eight groups of four digits and seven colons make 39 characters, and the brackets bring it
    // to 41. The two extra bytes of the buffer are for those brackets.
    char longest[kIpTextSize + 2];
    EXPECT_EQ(formatIpHost(ip("1111:2222:3333:4444:5555:6666:7777:8888"), longest), 41);
}

TEST(IpAddress, ReadsAddressesOnly) {
    IpAddress a{};
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "0x7f000001", "[::1]", "fe80::1%eth0", "::1::2",
                             "12345::1", "g::1", "1:2:3:4:5:6:7:8:9", "::1 "}) {
        EXPECT_FALSE(parseIpAddress(text, &a)) << text;
    }
}

TEST(IpAddress, SockaddrOfItsOwnFamilyBothWays) {
    for (const char* text : {"192.0.2.1", "2001:db8::5", "::ffff:10.0.0.1"}) {
        SCOPED_TRACE(text);
        IpAddress a = ip(text);
        sockaddr_storage s{};
        // The port goes in and comes back in network byte order, so the test converts it on both
        // sides. The mapped row counts as IPv4 and must yield a sockaddr_in.
        socklen_t length = toSockaddr(a, htons(8080), &s);
        EXPECT_EQ(s.ss_family, isIpv4(a) ? AF_INET : AF_INET6);
        EXPECT_EQ(length, isIpv4(a) ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        IpAddress back{};
        uint16_t port = 0;
        ASSERT_TRUE(fromSockaddr(reinterpret_cast<sockaddr*>(&s), &back, &port));
        EXPECT_EQ(back, a);
        EXPECT_EQ(ntohs(port), 8080);
    }
    // What a dual-stack socket reports for an IPv4 client is that client.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.2", &mapped.sin6_addr);
    IpAddress from{};
    uint16_t port = 0;
    ASSERT_TRUE(fromSockaddr(reinterpret_cast<sockaddr*>(&mapped), &from, &port));
    EXPECT_EQ(from, ip("127.0.0.2"));
    EXPECT_EQ(ipv4Of(from), inet_addr("127.0.0.2"));
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(fromSockaddr(&other, &from, &port));
}

TEST(AddressRangeText, PrefixesOfEitherFamily) {
    const struct {
        const char* range;
        const char* inside;
        const char* outside;
    } cases[] = {
        {"127.0.0.0/8", "127.255.0.1", "128.0.0.1"},
        {"127.0.0.2", "127.0.0.2", "127.0.0.3"},
        {"0.0.0.0/0", "255.255.255.255", "::1"},  // IPv4 ranges hold IPv4 only
        {"::1", "::1", "::2"},
        {"::1/128", "::1", "127.0.0.1"},
        {"fc00::/7", "fdff::1", "fe00::1"},
        {"2001:db8::/33", "2001:db8:7fff::1", "2001:db8:8000::"},
        {"::/0", "192.0.2.1", nullptr},  // mapped addresses lie inside ::/0
        {"::ffff:10.0.0.0/104", "10.9.9.9", "11.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        AddressRange r{};
        ASSERT_TRUE(readAddressRange(c.range, &r));
        EXPECT_TRUE(inRange(r, ip(c.inside)));
        if (c.outside) {
            EXPECT_FALSE(inRange(r, ip(c.outside)));
        }
    }
    AddressRange r{};
    for (const char* bad :
         {"127.0.0.1/8", "fc00::1/7", "::1/129", "10.0.0.0/33", "10.0.0.0/", "::1/x", "[::1]", "fe80::/10%eth0"}) {
        EXPECT_FALSE(readAddressRange(bad, &r)) << bad;
    }
}

}  // namespace

}  // namespace marrowfen
