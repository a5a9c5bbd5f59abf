// Requests routed through the running daemon to stand-in origins.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

const char kLocalPage[] = "Don't use proxy for localhost, use the .pac config instead of manual proxy.";
// Compared without the closing zero of the array: sizeof gives 40, the text itself has 39 bytes.
const char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";

// Each test gets a daemon of its own with the default configuration, so connections and logs do
// not carry over. A failed start is fatal in SetUp, which keeps the test body from running.
class ProxyRoutingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }

    std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy.port()); }

    // curl through the proxy; the body goes to standard output.
    CommandResult curl(std::vector<std::string> args) {
        // The time limit turns a transfer that hangs into a failed command instead of a stuck
        // test.
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20", "-x", proxyAddress()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    }

    ProxyServer proxy;
};

// Keeps the connection open for further requests.
StandInOrigin::Responder keepOpen(const std::string& body) {
    // The body is captured by copy because the responder is called long after this function has
    // returned.
    return [body](const std::string&) { return OriginReply{httpResponse(body), false}; };
}

// Reads from fd until `wanted` bytes arrived or the peer is silent or gone.
std::string readSome(int fd, size_t wanted) {
    std::string got;
    // Too few bytes give a shorter string and no error, so callers have to compare the whole
    // result.
    readUpTo(fd, got, wanted);
    return got;
}

TEST_F(ProxyRoutingTest, GetIsSentInOriginFormWithoutTheProxyHeaders) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    CommandResult r = curl({"-H", "Proxy-Authorization: Basic dTpw", origin.url("/a/b?c=d")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    ASSERT_EQ(origin.requestCount(), 1);
    std::string request = origin.requests()[0];
    EXPECT_EQ(request.rfind("GET /a/b?c=d HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: "), std::string::npos) << request;
    // The prefix covers both the Proxy-Authorization header given above and the Proxy-Connection
    // header that curl adds by itself.
    EXPECT_EQ(request.find("Proxy-"), std::string::npos) << request;
}

// The headers meant for the proxy stay with it; the others reach the origin
// in their order, each with the line end the client gave it. The host is the
// URL's, and a date the proxy cannot read still goes on, once.
TEST_F(ProxyRoutingTest, OnlyTheOriginsHeadersAreForwardedAsWritten) {
    proxy.expectLog("Unknown day of week: not a date");
    proxy.expectLog("problem with parsing if modified date: not a date");
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("fine")));
    // The client keeps its connection: read the one answer, not until a close.
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET " + origin.url("/h?q=1") +
                                " HTTP/1.1\r\nHost: a\r\nProxy-Connection: Keep-Alive\r\n"
                                "Accept: */*\nKeep-Alive: 300\r\nProxy-Authorization: Basic dTpw\r\n"
                                "If-Modified-Since: not a date\r\nX-Last: 1\r\n\r\n"));
    std::string pending, reply;
    EXPECT_TRUE(readMessage(fd, pending, reply));
    close(fd);
    EXPECT_NE(reply.find("\r\n\r\nfine"), std::string::npos) << reply;
    ASSERT_EQ(origin.requestCount(), 1);
    EXPECT_EQ(origin.requests()[0], "GET /h?q=1 HTTP/1.1\r\nHost: " + origin.address() + ":" +
                                        std::to_string(origin.port()) +
                                        "\r\nAccept: */*\nIf-Modified-Since: not a date\r\nX-Last: 1\r\n\r\n");
}

TEST_F(ProxyRoutingTest, PostBodyFollowsTheHead) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("stored")));
    CommandResult r = curl({"--data-binary", "name=value&x=1", origin.url("/form")});
    EXPECT_EQ(r.out, "stored") << r.err;
    ASSERT_EQ(origin.requestCount(), 1);
    std::string request = origin.requests()[0];
    EXPECT_EQ(request.rfind("POST /form HTTP/1.1\r\n", 0), 0u) << request;
    // "name=value&x=1" is 14 bytes long, which is also why the last 14 bytes of the request are
    // compared with it.
    EXPECT_NE(request.find("Content-Length: 14\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.substr(request.size() - 14), "name=value&x=1");
}

TEST_F(ProxyRoutingTest, KeepAliveClientReusesTheUpstreamForTheSameAddressAndPort) {
    StandInOrigin first(keepOpen("one"));
    StandInOrigin second(keepOpen("two"), 3);
    // One curl process fetches all four URLs, so the proxy can serve them over a single client
    // connection.
    CommandResult r = curl(
        {"-H", "Proxy-Connection: keep-alive", first.url("/1"), first.url("/2"), second.url("/3"), first.url("/4")});
    EXPECT_EQ(r.out, "oneonetwoone") << r.err;
    EXPECT_EQ(first.requestCount(), 3);
    // /1 and /2 share a connection; /3 goes elsewhere, which closes it, so
    // /4 needs a new one.
    EXPECT_EQ(first.connectionCount(), 2);
    EXPECT_EQ(second.connectionCount(), 1);
}

TEST_F(ProxyRoutingTest, AnHttp11ClientKeepsItsConnectionsWithoutAsking) {
    StandInOrigin origin(keepOpen("x"));
    CommandResult r = curl({"-w", "%{num_connects}", origin.url("/1"), origin.url("/2")});
    // After each body curl prints how many new connections the transfer needed: 1 for the first
    // URL and 0 for the second, which reused it.
    EXPECT_EQ(r.out, "x1x0") << r.err;
    EXPECT_EQ(origin.connectionCount(), 1);
}

TEST_F(ProxyRoutingTest, TunnelIsConfirmedAndCarriesRawBytesBothWays) {
    // Sends back whatever arrives until the connection closes, so one comparison checks both
    // directions of the tunnel.
    StandInOrigin echo(StandInOrigin::Script([](int fd) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) sendAll(fd, std::string(buf, static_cast<size_t>(n)));
    }));
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    std::string target = echo.address() + ":" + std::to_string(echo.port());
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    // Reads exactly the length of the confirmation, so that nothing echoed later is taken for part
    // of it.
    EXPECT_EQ(readSome(fd, sizeof kEstablished - 1), kEstablished);
    // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
    // 16 bytes are the 15 written here and the literal's own closing zero.
    std::string raw("\x16\x03\x01 not http\0\r\n", 16);
    ASSERT_TRUE(sendAll(fd, raw));
    EXPECT_EQ(readSome(fd, raw.size()), raw);
    close(fd);
}

TEST_F(ProxyRoutingTest, CurlSpeaksHttpThroughATunnel) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("tunnelled")));
    // With -p curl opens a tunnel with CONNECT even for a plain http URL, so the request the
    // origin sees is the one curl wrote.
    CommandResult r = curl({"-p", origin.url("/t")});
    EXPECT_EQ(r.out, "tunnelled") << r.err;
    ASSERT_EQ(origin.requestCount(), 1);
    EXPECT_EQ(origin.requests()[0].rfind("GET /t HTTP/1.1\r\n", 0), 0u);
}

TEST_F(ProxyRoutingTest, TargetsThatComeBackToTheProxyAreRefused) {
    std::string own = std::to_string(proxy.port());
    for (const std::string& target :
         std::vector<std::string>{"127.0.0.1:" + own, "127.0.0.1:80", "0.0.0.0:" + own, "127.0.0.3:" + own}) {
        SCOPED_TRACE(target);
        std::string page =
            exchange(proxy.port(), "GET http://" + target + "/stats HTTP/1.1\r\nHost: marrowfen\r\n\r\n");
        EXPECT_NE(page.find(kLocalPage), std::string::npos) << page;
        EXPECT_EQ(page.find("Uptime"), std::string::npos) << page;

        std::string tunnel = exchange(proxy.port(), "CONNECT " + target + " HTTP/1.1\r\n\r\n");
        EXPECT_NE(tunnel.find(kLocalPage), std::string::npos) << tunnel;
        EXPECT_EQ(tunnel.find("Connection established"), std::string::npos) << tunnel;
    }
    EXPECT_TRUE(proxy.running());
}

TEST_F(ProxyRoutingTest, SocksConnectsThatComeBackToTheProxyAreRefused) {
    std::string own = std::to_string(proxy.port());
    // Both SOCKS versions are tried for each target. There is no page to look for here: curl just
    // has to fail.
    for (const std::string& target :
         std::vector<std::string>{"127.0.0.1:" + own, "0.0.0.0:" + own, "127.0.0.3:" + own}) {
        for (const char* version : {"--socks4", "--socks5"}) {
            SCOPED_TRACE(target + " " + version);
            CommandResult r =
                runCommand({"curl", "-s", "--max-time", "20", version, proxyAddress(), "http://" + target + "/stats"});
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.out.find("Uptime"), std::string::npos) << r.out;
        }
    }
    // An ordinary target still works over SOCKS5, so the failures above come from the targets and
    // not from SOCKS itself.
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("socks")));
    CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", "--socks5", proxyAddress(), origin.url("/")});
    EXPECT_EQ(r.out, "socks") << r.err;
    EXPECT_TRUE(proxy.running());
}

TEST_F(ProxyRoutingTest, OriginFormTargetGetsTheBadUrlPageAndAShortLineNoReply) {
    proxy.expectLog("Bad url: /index.html?<x>");
    proxy.expectLog("Bad request: GET http://127.0.0.2/");
    proxy.expectLog("Bad request: garbage");
    std::string page = exchange(proxy.port(), "GET /index.html?<x> HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Bad url: /index.html?&lt;x&gt;"), std::string::npos) << page;

    EXPECT_EQ(exchange(proxy.port(), "GET http://127.0.0.2/\r\n\r\n"), "");
    EXPECT_EQ(exchange(proxy.port(), "garbage\r\n"), "");
    EXPECT_TRUE(proxy.running());
}

// With the peer network on and intranet blocking set, local users are kept
// off intranet addresses too; nothing is connected, so no packet leaves.
TEST(ProxyPeerMode, IntranetTargetsAreRefused) {
    int peerPort = freePort();
    ProxyServer proxy(
        "<?php\n$config = array(\n    'anonProxy' => '1',\n    'anonProxyBlockIntranet' => '1',\n"
        "    'anonPort' => '" +
        std::to_string(peerPort) + "',\n);\n?>\n");
    // The peer network is on but no home base is configured, so the daemon looks for the list file
    // and reports that it cannot open it.
    proxy.expectLog("Cannot open home base file: ");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // Takes addresses from both ends of the 10.x range, one of them with a port, and one from
    // 192.168.x.
    for (const char* target : {"10.0.0.1", "10.255.1.2:8080", "192.168.1.1"}) {
        SCOPED_TRACE(target);
        std::string page = exchange(proxy.port(), std::string("GET http://") + target + "/ HTTP/1.1\r\n\r\n");
        EXPECT_NE(page.find("Access to intranet IPs is blocked for anonymous proxy mode."), std::string::npos) << page;
    }
}

// Host names come from a private hosts file, so the resolver runs offline.
TEST(ProxyHostNames, NamesAreResolvedAndCheckedLikeAddresses) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("named")));
    ProxyServer proxy;
    proxy.addHost("origin.test", origin.address());
    proxy.addHost("self.test", "127.0.0.1");
    proxy.addHost("loop.test", "127.0.0.3");
    proxy.expectLog("huh? found localhost: self.test");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string via = "127.0.0.1:" + std::to_string(proxy.port());

    std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/n";
    CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", "-x", via, url});
    EXPECT_EQ(r.out, "named") << r.err;
    ASSERT_EQ(origin.requestCount(), 1);
    EXPECT_EQ(origin.requests()[0].rfind("GET /n HTTP/1.1\r\n", 0), 0u);

    for (const std::string& target :
         std::vector<std::string>{"self.test:80", "loop.test:" + std::to_string(proxy.port())}) {
        SCOPED_TRACE(target);
        r = runCommand({"curl", "-s", "--max-time", "20", "-x", via, "http://" + target + "/stats"});
        EXPECT_NE(r.out.find(kLocalPage), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace e2e
