// "Other Proxy" and "No Proxy" rules: requests through an upstream proxy,
// with a stand-in upstream that records what it gets and with a second
// marrowfen as the upstream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

std::string config(const std::string& rules) {
    return "<?php $config = array('port' => '8080', 'access' => array(" + rules + ")); ?>";
}

std::string otherProxy(const std::string& argument, const std::string& host = "") {
    std::string condition = host.empty() ? "array('Port', 'is', '1-65534')" : "array('Host', 'is', '" + host + "')";
    return "array(" + condition + ", 'Other Proxy', '" + argument + "'),";
}

CommandResult curlVia(const ProxyServer& proxy, std::vector<std::string> args) {
    // -s hides the progress meter and -S keeps the error messages, which the tests print from err
    // when a check fails.
    std::vector<std::string> argv = {
        "curl", "-s", "-S", "--max-time", "20", "-x", "127.0.0.1:" + std::to_string(proxy.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
}

// Stops the daemon and answers field 9 (the destination) of its access-log lines.
std::vector<std::string> destinations(ProxyServer& proxy) {
    std::vector<std::string> found;
    std::istringstream lines(proxy.stopAndReadAccessLog());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field;
        // Each read overwrites the same string, so after nine of them the ninth tab-separated
        // field is left. Every line adds one entry, even a short one, so the size of the result is
        // also the number of logged lines.
        for (int i = 0; i < 9 && std::getline(fields, field, '\t'); i++) {}
        found.push_back(field);
    }
    return found;
}

TEST(UpstreamProxy, PlainRequestsGoInAbsoluteFormAndTheLogNamesTheUpstream) {
    StandInOrigin upstream(StandInOrigin::fixed(httpResponse("from upstream")), 3);
    std::string argument = "127.0.0.3:" + std::to_string(upstream.port());
    ProxyServer proxy(config(otherProxy(argument)));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    // The origin's name is never looked up here: the upstream resolves it.
    CommandResult r = curlVia(proxy, {"http://origin.invalid/a/b?c=d"});
    EXPECT_EQ(r.out, "from upstream") << r.err;
    ASSERT_EQ(upstream.requestCount(), 1);
    std::string request = upstream.requests()[0];
    EXPECT_EQ(request.rfind("GET http://origin.invalid/a/b?c=d HTTP/1.1\r\nHost: origin.invalid\r\n", 0), 0u)
        << request;
    // curl's own Host line stays here: the URL's is the one.
    EXPECT_EQ(request.find("Host:"), request.rfind("Host:")) << request;
    EXPECT_EQ(request.find("Proxy-"), std::string::npos) << request;
    EXPECT_EQ(destinations(proxy), std::vector<std::string>{"upstream:" + argument}) << proxy.accessLog();
}

TEST(UpstreamProxy, ASecondMarrowfenCarriesRequestsAndTunnels) {
    ProxyServer second;
    ASSERT_TRUE(second.start()) << second.serverStderr();
    std::string argument = "127.0.0.3:" + std::to_string(second.port());
    ProxyServer proxy(config(otherProxy(argument)));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    StandInOrigin origin(StandInOrigin::fixed(httpResponse("origin page")));
    CommandResult r = curlVia(proxy, {origin.url("/page")});
    EXPECT_EQ(r.out, "origin page") << r.err;
    ASSERT_EQ(origin.requestCount(), 1);
    // The origin gets the path alone: the absolute form is for proxies, and the second one turns
    // it into "/page".
    EXPECT_EQ(origin.requests()[0].rfind("GET /page HTTP/1.1\r\n", 0), 0u) << origin.requests()[0];

    // A tunnel: the upstream's confirmation, then bytes both ways.
    StandInOrigin echo([](int fd) {
        char bytes[256];
        ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n > 0) sendAll(fd, "echo:" + std::string(bytes, static_cast<size_t>(n)));
    });
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    std::string target = echo.address() + ":" + std::to_string(echo.port());
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    std::string reply;
    // 39 is the exact length of the confirmation, 35 characters of status line and two CRLF pairs.
    // Nothing follows it until the client speaks, so asking for more would mean waiting. The 9
    // below is likewise the length of "echo:ping".
    readUpTo(fd, reply, 39);
    EXPECT_EQ(reply, "HTTP/1.0 200 Connection established\r\n\r\n");
    ASSERT_TRUE(sendAll(fd, "ping"));
    std::string echoed;
    readUpTo(fd, echoed, 9);
    EXPECT_EQ(echoed, "echo:ping");
    close(fd);

    // One entry is for the page and one for the tunnel: both kinds of request name the upstream in
    // the log.
    EXPECT_EQ(destinations(proxy), (std::vector<std::string>{"upstream:" + argument, "upstream:" + argument}))
        << proxy.accessLog();
    EXPECT_EQ(destinations(second).size(), 2u) << second.accessLog();
}

TEST(UpstreamProxy, TheFirstOtherOrNoProxyRuleThatAppliesDecides) {
    StandInOrigin upstream(StandInOrigin::fixed(httpResponse("upstream")), 3);
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("direct")));
    // The order matters. "/direct" meets the first rule and goes straight to the origin. "/other"
    // fails the first, and the Block rule names a host that is not asked for, so the catch-all at
    // the end sends it upstream. With the catch-all first, both would go upstream.
    std::string rules =
        "array(array('Url Path', 'is', '/direct'), 'No Proxy', ''),"
        "array(array('Host', 'is', 'nothing.invalid'), 'Block', '')," +
        otherProxy("127.0.0.3:" + std::to_string(upstream.port()));
    ProxyServer proxy(config(rules));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    EXPECT_EQ(curlVia(proxy, {origin.url("/direct")}).out, "direct");
    EXPECT_EQ(curlVia(proxy, {origin.url("/other")}).out, "upstream");
    // One request on each side shows that neither was also sent the other way.
    EXPECT_EQ(origin.requestCount(), 1);
    EXPECT_EQ(upstream.requestCount(), 1);
}

TEST(UpstreamProxy, AnUpstreamThatCannotBeReachedGetsTheConnectPage) {
    ProxyServer proxy(config(otherProxy("127.0.0.3:" + std::to_string(freePort()))));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string reply = exchange(proxy.port(), "GET http://origin.invalid/x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Could not connect"), std::string::npos) << reply;
}

// An upstream that breaks off is an origin that breaks off: the client gets
// what came, the server goes on serving.
TEST(UpstreamProxy, AnUpstreamThatClosesMidResponseIsHandledLikeAnOrigin) {
    // The head promises 100 bytes but only the 9 of "only this" follow before the close.
    StandInOrigin upstream(StandInOrigin::fixed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"), 3);
    ProxyServer proxy(config(otherProxy("127.0.0.3:" + std::to_string(upstream.port()))));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string reply = exchange(proxy.port(), "GET http://origin.invalid/x HTTP/1.1\r\n\r\n");
    EXPECT_NE(reply.find("\r\n\r\nonly this"), std::string::npos) << reply;
    // A second exchange, answered by the proxy itself, shows that the broken response did not take
    // the server down.
    EXPECT_NE(exchange(proxy.port(), "GET http://marrowfen/ping HTTP/1.0\r\n\r\n").find("pinged"), std::string::npos);
}

TEST(UpstreamProxy, ABadArgumentIsReportedAndTheRuleNeverDecides) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("direct"), false));
    // In turn: no port, an empty port, an empty host, a port one above the largest (65535),
    // letters after the number, a space in the host, a scheme other than socks5, and socks5 with
    // nothing behind it.
    const char* bad[] = {"nohost",   "host:",        ":3128",          "host:65536",
                         "host:80x", "two words:80", "http://host:80", "socks5://"};
    for (const char* argument : bad) {
        SCOPED_TRACE(argument);
        ProxyServer proxy(config(otherProxy(argument)));
        proxy.expectLog(std::string("Other Proxy needs host:port or socks5://host:port: ") + argument);
        CommandResult check = proxy.runBinary({"-testConfig"});
        // The newline pins the end of the argument, so a message that quoted more than the
        // argument would not pass.
        EXPECT_NE(check.out.find(std::string("Other Proxy needs host:port or socks5://host:port: ") + argument + "\n"),
                  std::string::npos)
            << check.out;
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        // The rule's condition matches this request's port, so a direct answer shows that the rule
        // was passed over because of its argument.
        EXPECT_EQ(curlVia(proxy, {origin.url("/x")}).out, "direct");
    }
}

}  // namespace
}  // namespace e2e
