// Clients and origins on the IPv6 loopback address: literals in URLs and
// CONNECT targets, SOCKS 5 addresses of type 4, names with AAAA records,
// rules and the logs. Skipped on a machine without ::1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ::1 opened beside the harness's usual range.
const std::string kOpened = "'loopbackTargets' => '127.0.0.0/8, ::1', ";

std::string config(const std::string& rest = "") { return "<?php $config = array(" + kOpened + rest + "); ?>"; }

// A request sent from ::1 to the proxy, read up to the close.
std::string askOverIpv6(int proxyPort, const std::string& request) {
    int fd = connectTo(proxyPort, "::1");
    if (fd < 0) return "connect failed";
    std::string got;
    if (sendAll(fd, request)) got = readBytes(fd, 1 << 20, 10s);
    close(fd);
    return got;
}

// Echoes what it reads until the other side closes.
void echo(int fd) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        if (!sendAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
    }
}

std::string loopbackBytes() {
    unsigned char a[16];
    inet_pton(AF_INET6, "::1", a);
    return std::string(reinterpret_cast<const char*>(a), sizeof a);
}

class Ipv6 : public testing::Test {
protected:
    void SetUp() override {
        if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
};

// One dual-stack port: an IPv6 client asks for a literal in any spelling,
// gets it and then the stored copy under the one canonical host; the access
// log shows both ends in RFC 5952 form and the IPv4 client stays dotted.
TEST_F(Ipv6, LiteralOriginIsFetchedStoredAndLoggedOverIpv6) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("from ::1", "HTTP/1.1 200 OK",
                                                           "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                                                           "Expires: Thu, 31 Dec 2037 23:59:59 GMT\r\n")),
                         StandInOrigin::kOnIpv6Loopback);
    ProxyServer proxy(config());
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string port = std::to_string(origin.port());

    std::string first = askOverIpv6(proxy.port(), "GET http://[0:0::1]:" + port + "/page HTTP/1.0\r\n\r\n");
    EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(first, HasSubstr("from ::1"));
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_THAT(origin.requests()[0], HasSubstr("Host: [::1]:" + port + "\r\n"));

    std::string hit = askOverIpv6(proxy.port(), "GET http://[::1]:" + port + "/page HTTP/1.0\r\n\r\n");
    EXPECT_THAT(hit, HasSubstr("from ::1"));
    std::string v4 = exchange(proxy.port(), "GET http://[::1]:" + port + "/page HTTP/1.0\r\n\r\n");
    EXPECT_THAT(v4, HasSubstr("from ::1"));
    EXPECT_EQ(origin.requestCount(), 1) << "the copy is served under the one spelling";

    std::string log = proxy.stopAndReadAccessLog();
    EXPECT_THAT(log, HasSubstr("\twrite\t[::1]:"));
    EXPECT_THAT(log, HasSubstr("\t::1\thttp://[::1]:" + port + "/page\n"));
    EXPECT_THAT(log, HasSubstr("\tunexpired\t[::1]:"));
    EXPECT_THAT(log, HasSubstr("\tunexpired\t127.0.0.1:"));
    EXPECT_THAT(log, Not(HasSubstr("::ffff:")));
}

TEST_F(Ipv6, ConnectToABracketedTargetTunnels) {
    StandInOrigin origin(StandInOrigin::Script(echo), StandInOrigin::kOnIpv6Loopback);
    ProxyServer proxy(config());
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    int fd = connectTo(proxy.port(), "::1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "CONNECT " + origin.hostPort() + " HTTP/1.1\r\n\r\n"));
    const std::string established = "HTTP/1.0 200 Connection established\r\n\r\n";
    EXPECT_EQ(readBytes(fd, established.size()), established);
    ASSERT_TRUE(sendAll(fd, "through the tunnel"));
    EXPECT_EQ(readBytes(fd, 18), "through the tunnel");
    close(fd);
    EXPECT_THAT(proxy.stopAndReadAccessLog(), HasSubstr("connect://[::1]:" + std::to_string(origin.port())));
}

// A SOCKS 5 request of type 4 connects and is answered in type 4 with the
// address the proxy reached; SOCKS 4a cannot carry an IPv6 answer and gets
// its failure reply for a name with only an IPv6 address.
TEST_F(Ipv6, SocksType4ConnectsAndVersion4RefusesIpv6OnlyNames) {
    StandInOrigin origin(StandInOrigin::Script(echo), StandInOrigin::kOnIpv6Loopback);
    ProxyServer proxy(config());
    // Not ::1, which the hosts file also gives an IPv4 lookup as 127.0.0.1.
    proxy.addHost("v6only.test", "fd00::5");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, bytes({5, 1, 0}) + bytes({5, 1, 0, 4}) + loopbackBytes() + port16(origin.port())));
    EXPECT_EQ(readBytes(fd, 2), bytes({5, 0}));
    EXPECT_EQ(readBytes(fd, 22), bytes({5, 0, 0, 4}) + loopbackBytes() + port16(origin.port()));
    ASSERT_TRUE(sendAll(fd, "socks six"));
    EXPECT_EQ(readBytes(fd, 9), "socks six");
    close(fd);

    fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    std::string name = "v6only.test";
    ASSERT_TRUE(
        sendAll(fd, bytes({4, 1}) + port16(origin.port()) + bytes({0, 0, 0, 1, 0}) + name + std::string("\0", 1)));
    EXPECT_EQ(readBytes(fd, 9, 10s), bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
    close(fd);
    EXPECT_EQ(origin.connectionCount(), 1);
    EXPECT_THAT(proxy.stopAndReadAccessLog(), HasSubstr("socks://[::1]:" + std::to_string(origin.port())));
}

// A name with only an AAAA record is reached; one with both, whose IPv6
// address refuses the connect, is reached over IPv4.
TEST_F(Ipv6, NamesWithAaaaRecordsAreReachedAndFallBackToIpv4) {
    StandInOrigin six(StandInOrigin::fixed(httpResponse("six")), StandInOrigin::kOnIpv6Loopback);
    StandInOrigin four(StandInOrigin::fixed(httpResponse("four")));
    ProxyServer proxy(config());
    proxy.addHost("v6only.test", "::1");
    proxy.addHost("both.test", "::1");
    proxy.addHost("both.test ", four.address());
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    EXPECT_THAT(exchange(proxy.port(), "GET http://v6only.test:" + std::to_string(six.port()) + "/ HTTP/1.0\r\n\r\n"),
                HasSubstr("\r\n\r\nsix"));
    EXPECT_THAT(exchange(proxy.port(), "GET http://both.test:" + std::to_string(four.port()) + "/ HTTP/1.0\r\n\r\n"),
                HasSubstr("\r\n\r\nfour"));
    std::string log = proxy.stopAndReadAccessLog();
    EXPECT_THAT(log, HasSubstr("\t::1\thttp://v6only.test:" + std::to_string(six.port()) + "/\n"));
    EXPECT_THAT(log, HasSubstr("\t127.0.0.2\thttp://both.test:" + std::to_string(four.port()) + "/\n"));
}

// User IP ranges of IPv6 clients and Host rules on canonical literals;
// a literal where nothing listens gets the connect page with its whole host.
TEST_F(Ipv6, RulesSeeIpv6ClientsAndCanonicalLiterals) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("allowed")), StandInOrigin::kOnIpv6Loopback);
    ProxyServer proxy(
        config("'access' => array("
               "array(array('User IP', 'is', '2001:db8::/32'), 'Block', 'documentation range'),"
               "array(array('User IP', 'is', '::1/128'), 'And', ''),"
               "array(array('Url Path', 'is', '/six-only'), 'Block', 'blocked for ::1'),"
               "array(array('Host', 'is', '[fd00::2]'), 'Block', 'host rule on the literal'))"));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string at = "http://" + origin.hostPort();

    EXPECT_THAT(askOverIpv6(proxy.port(), "GET " + at + "/six-only HTTP/1.0\r\n\r\n"), HasSubstr("blocked for ::1"));
    EXPECT_THAT(exchange(proxy.port(), "GET " + at + "/six-only HTTP/1.0\r\n\r\n"), HasSubstr("allowed"));
    EXPECT_THAT(askOverIpv6(proxy.port(), "GET " + at + "/other HTTP/1.0\r\n\r\n"), HasSubstr("allowed"));
    EXPECT_THAT(exchange(proxy.port(), "GET http://[FD00:0:0::2]/ HTTP/1.0\r\n\r\n"),
                HasSubstr("host rule on the literal"));
    EXPECT_THAT(exchange(proxy.port(), "GET http://[fe80::1%25lo]/ HTTP/1.0\r\n\r\n"),
                StartsWith("HTTP/1.0 400 Bad Request"));
    proxy.expectLog("Bad url: http://[fe80::1%25lo]/");

    int unused = freePort();
    std::string page = askOverIpv6(proxy.port(), "GET http://[::1]:" + std::to_string(unused) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_THAT(page, HasSubstr("diagconnect.php?host=[::1]&port=" + std::to_string(unused)));
}

// "Other Proxy" names an upstream at an IPv6 address in brackets.
TEST_F(Ipv6, OtherProxyAtABracketedAddress) {
    StandInOrigin upstream(StandInOrigin::fixed(httpResponse("via the upstream")), StandInOrigin::kOnIpv6Loopback);
    ProxyServer proxy(config("'access' => array(array(array('Host', 'is', 'far.example'), 'Other Proxy', '[0::1]:" +
                             std::to_string(upstream.port()) + "'))"));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_THAT(exchange(proxy.port(), "GET http://far.example/x HTTP/1.0\r\n\r\n"), HasSubstr("via the upstream"));
    ASSERT_TRUE(upstream.waitForRequests(1));
    EXPECT_THAT(upstream.requests()[0], StartsWith("GET http://far.example/x HTTP/1.0\r\n"));
    EXPECT_THAT(proxy.stopAndReadAccessLog(), HasSubstr("\tupstream:[::1]:" + std::to_string(upstream.port())));
}

}  // namespace
}  // namespace e2e
