// SOCKS 4 and 5 clients of the running daemon, on its main port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The origin's IPv4 address as a SOCKS request carries it, four bytes in network order.
const std::string kOrigin = bytes({127, 0, 0, 2});

// True when the peer ends the connection without sending anything more.
bool closesSilently(int fd) {
    std::string rest = readBytes(fd, 1);
    return rest.empty();
}

// One exchange as raw bytes. For version 5 the request holds the greeting and the request proper
// back to back, and the reply holds the method choice followed by the answer.
struct RequestCase {
    const char* name;
    std::string request;
    std::string reply;
};

// A request that the proxy answers with `reply` alone before it closes.
void expectReplyAndClose(int proxyPort, const std::string& request, const std::string& reply) {
    int fd = connectTo(proxyPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request));
    // Asking for one byte more than expected makes a surplus byte show. When the proxy closes as
    // it should, readBytes returns at the end of the stream and does not sit out its time limit.
    EXPECT_EQ(readBytes(fd, reply.size() + 1), reply);
    EXPECT_TRUE(closesSilently(fd));
    close(fd);
}

class Socks : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to precede start(), which writes the hosts file and mounts it for the daemon.
        proxy.addHost("origin.test", origin.address());
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    }

    // Every exchange ends cleanly with the server.
    void TearDown() override { EXPECT_EQ(proxy.stop(), 0) << proxy.serverStderr(); }

    int open() { return connectTo(proxy.port()); }

    StandInOrigin origin{StandInOrigin::fixed(httpResponse("through socks"))};
    ProxyServer proxy;
};

TEST_F(Socks, CurlReachesTheOriginWithEachVersion) {
    struct Case {
        const char* option;
        const char* host;
    } cases[] = {
        {"--socks4", "127.0.0.2"},
        {"--socks5", "127.0.0.2"},
        {"--socks5-hostname", "origin.test"},
    };
    std::string via = "127.0.0.1:" + std::to_string(proxy.port());
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        std::string url = "http://" + std::string(c.host) + ":" + std::to_string(origin.port()) + "/s";
        CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", c.option, via, url});
        EXPECT_EQ(r.out, "through socks") << r.err;
        // The origin keeps its requests across the cases, so the awaited count grows by one each
        // time and back() is the newest.
        ASSERT_TRUE(origin.waitForRequests(++served));
        EXPECT_THAT(origin.requests().back(), StartsWith("GET /s HTTP/1.1\r\n"));
    }
    // One access-log line per exchange, marked as SOCKS.
    std::string target = "socks://127.0.0.2:" + std::to_string(origin.port());
    // Reading after the stop means that no line is still to come. The stop in TearDown then finds
    // no process and returns the status recorded here.
    std::string log = proxy.stopAndReadAccessLog();
    size_t n = 0;
    for (size_t at = log.find("\tSOCKS\t"); at != std::string::npos; at = log.find("\tSOCKS\t", at + 1)) n++;
    EXPECT_EQ(n, 3u) << log;
    // The first two cases name the origin by address and the third by name, so both spellings of
    // the target must appear.
    EXPECT_THAT(log, HasSubstr(target));
    EXPECT_THAT(log, HasSubstr("socks://origin.test:" + std::to_string(origin.port())));
}

TEST_F(Socks, Socks4UserIdInTwoReadsIsNotRelayed) {
    int fd = open();
    ASSERT_GE(fd, 0);
    // Version 4, command 1 (connect), port, address and half a user id whose closing zero byte is
    // still to come. The success reply is expected at this point already.
    ASSERT_TRUE(sendAll(fd, bytes({4, 1}) + port16(origin.port()) + kOrigin + "us"));
    std::string reply = readBytes(fd, 8);
    ASSERT_EQ(reply.size(), 8u);
    // Code 90 grants the request; the other six bytes are not compared.
    EXPECT_EQ(reply.substr(0, 2), bytes({0, 90}));
    // The length is given because the zero byte would otherwise end the string. The request
    // follows it in the same send, so the proxy has to cut the data at that zero.
    ASSERT_TRUE(sendAll(fd, std::string("er\0", 3) + "GET /u HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(origin.waitForRequests(1));
    // Equality, not a substring: neither "us" nor "er" and its zero may reach the origin.
    EXPECT_EQ(origin.requests()[0], "GET /u HTTP/1.0\r\n\r\n");
    EXPECT_THAT(readBytes(fd, 1000, 5s), HasSubstr("through socks"));
    close(fd);
}

// What a client sends right behind its request, in the same packet, is its
// first data: it reaches the origin once the connect has been confirmed.
TEST_F(Socks, DataInTheSamePacketAsTheRequestIsForwarded) {
    // The replies are compared only as far as they are fixed. For version 5 that is the method
    // choice 5 0 and then 5 0 0 1, success with an IPv4 address; for version 4 it is 0 90.
    RequestCase cases[] = {
        {"version 5", bytes({5, 1, 0}) + bytes({5, 1, 0, 1}) + kOrigin + port16(origin.port()),
         bytes({5, 0, 5, 0, 0, 1})},
        {"version 4", bytes({4, 1}) + port16(origin.port()) + kOrigin + std::string("me\0", 3), bytes({0, 90})},
    };
    int served = 0;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request + "GET /early HTTP/1.0\r\n\r\n"));
        // Stops at the compared bytes; the rest of the reply and the origin's answer stay unread
        // until close.
        std::string replies = readBytes(fd, c.reply.size());
        EXPECT_EQ(replies, c.reply);
        ASSERT_TRUE(origin.waitForRequests(++served));
        EXPECT_EQ(origin.requests().back(), "GET /early HTTP/1.0\r\n\r\n");
        close(fd);
    }
}

// A failed connect is answered with the failure reply of the client's own
// version, never with a success reply first.
TEST_F(Socks, FailedConnectsGetTheFailureReplyOfTheirVersion) {
    // freePort has closed its probing socket again, so nothing of this test listens there and a
    // connect is refused.
    int refused = freePort();
    // The version 5 failure has ten bytes: version, code 1, a reserved zero, address type 1, then
    // four zero address bytes and two zero port bytes. In the name case, type 3 is followed by the
    // length 15 of "nowhere.invalid", a name under a top-level domain reserved for never
    // resolving. Version 4 rejects with 0x5b, which is 91.
    RequestCase cases[] = {
        {"version 5, refused port", bytes({5, 1, 0}) + bytes({5, 1, 0, 1}) + kOrigin + port16(refused),
         bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"version 5, unknown name", bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 15}) + "nowhere.invalid" + port16(80),
         bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"version 4, refused port", bytes({4, 1}) + port16(refused) + kOrigin + std::string("\0", 1),
         bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.request));
        // A success reply sent first would shift these bytes and fail the comparison. The longer
        // limit leaves room for the name lookup.
        EXPECT_EQ(readBytes(fd, c.reply.size() + 1, 20s), c.reply);
        close(fd);
    }
}

// Version 4a: an address 0.0.0.x says that a host name follows the user id.
TEST_F(Socks, Socks4aNamesAreResolvedByTheProxy) {
    // The name stands only in the hosts file mounted for the daemon, so curl cannot resolve it
    // itself and the request succeeds only if the proxy does.
    std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/a";
    CommandResult r = runCommand(
        {"curl", "-s", "-S", "--max-time", "20", "--socks4a", "127.0.0.1:" + std::to_string(proxy.port()), url});
    EXPECT_EQ(r.out, "through socks") << r.err << proxy.errorLog();
    // The log line may be written after curl has its answer, hence the wait.
    EXPECT_TRUE(waitFor([&] { return proxy.accessLog().find("socks://origin.test:") != std::string::npos; }))
        << proxy.accessLog();
}

TEST_F(Socks, BadRequestsCloseTheConnectionAndTheServerGoesOn) {
    struct Case {
        const char* name;
        std::string message;
        std::string firstReply;
        const char* logLine;
    } cases[] = {
        {"port 0", bytes({4, 1, 0, 0}) + kOrigin + std::string("\0", 1), "",
         "socks has port number of 0, let's close the connection: 127.0.0.2:0"},
        // The method choice was still queued when the request closed the connection.
        {"unknown command", bytes({5, 1, 0, 5, 7, 0, 1}) + kOrigin + port16(80), "", "unknown socks cmd: 7"},
        {"relay prefix with the network off",
         bytes({126, 1, 2, 3, 4, 0}) + bytes({4, 1, 0, 80}) + kOrigin + std::string("\0", 1), "",
         "Bad key number: 127.0.0.1, 01020304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.message));
        // Each case here expects an empty first reply, so this reads nothing and the next check
        // fails on a single byte sent before the close.
        EXPECT_EQ(readBytes(fd, c.firstReply.size()), c.firstReply);
        EXPECT_TRUE(closesSilently(fd));
        close(fd);
        // waitForLog also registers the line as expected; without that, the final check of the
        // error log would report it as a failure.
        EXPECT_TRUE(proxy.waitForLog(c.logLine)) << proxy.errorLog();
    }
    // Truncated messages and a name of 255 characters that resolves nowhere.
    for (const std::string& partial : {bytes({5}), bytes({5, 3, 0}), bytes({4, 1, 0}), bytes({126, 1, 2})}) {
        // Neither the send nor an answer is checked: what counts is that the daemon still serves
        // the curl request at the end.
        int fd = open();
        sendAll(fd, partial);
        close(fd);
    }
    int fd = open();
    // 255 is the largest length that the one length byte can announce, and exactly as many
    // characters follow.
    ASSERT_TRUE(sendAll(fd, bytes({5, 1, 0, 5, 1, 0, 3, 255}) + std::string(255, 'n') + port16(80)));
    // Twelve bytes: two for the method choice and ten for the failure reply.
    EXPECT_EQ(readBytes(fd, 12, 20s), bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(closesSilently(fd));
    close(fd);
    // A full exchange after all the bad ones shows that the server goes on.
    CommandResult r = runCommand({"curl", "-s", "--max-time", "20", "--socks4",
                                  "127.0.0.1:" + std::to_string(proxy.port()), origin.url("/after")});
    EXPECT_EQ(r.out, "through socks");
}

TEST(SocksRules, ARefusedConnectOrBindGetsTheFailureReply) {
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("never"))};
    // Bind is switched on so that its refusal comes from the rule, with code 1. Switched off, it
    // would be answered with code 7, as the next test shows.
    ProxyServer proxy("<?php $config = array('socksBind' => '1', 'access' => array(array(array('Port', 'is', '" +
                      std::to_string(origin.port()) + "'), 'Block', 'No'))); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    RequestCase cases[] = {
        {"connect", bytes({5, 1, 0}) + bytes({5, 1, 0, 1}) + kOrigin + port16(origin.port()),
         bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"bind, version 5", bytes({5, 1, 0}) + bytes({5, 2, 0, 1}) + kOrigin + port16(origin.port()),
         bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"bind, version 4", bytes({4, 2}) + port16(origin.port()) + kOrigin + std::string("\0", 1),
         bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectReplyAndClose(proxy.port(), c.request, c.reply);
    }
    // The rule has to act before any connect: even a connection opened and dropped at once would
    // be counted.
    EXPECT_EQ(origin.connectionCount(), 0);
}

TEST(SocksBind, OffUnlessTheSettingSaysSoEachVersionGetsItsFailureReply) {
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // Code 7 of version 5 means that the command is not supported; version 4 has just its general
    // rejection 0x5b. The counts match the names: "caller.up" has 9 characters, and with a zero
    // byte on either side (empty user id, end of name) it makes 11.
    RequestCase cases[] = {
        {"version 5", bytes({5, 1, 0}) + bytes({5, 2, 0, 1}) + kOrigin + port16(9),
         bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"version 5 name", bytes({5, 1, 0}) + bytes({5, 2, 0, 3, 9}) + "caller.up" + port16(9),
         bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"version 4", bytes({4, 2}) + port16(9) + kOrigin + std::string("\0", 1), bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
        {"version 4a", bytes({4, 2}) + port16(9) + bytes({0, 0, 0, 1}) + std::string("\0caller.up\0", 11),
         bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
        // Data behind the request is not relayed anywhere.
        {"version 5 with data", bytes({5, 1, 0}) + bytes({5, 2, 0, 1}) + kOrigin + port16(9) + "GET / HTTP/1.0\r\n\r\n",
         bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectReplyAndClose(proxy.port(), c.request, c.reply);
    }
    EXPECT_TRUE(proxy.running());
}

// The second reply of a bind: who connected, then bytes both ways.
TEST(SocksBind, OnlyTheNamedCallerReachesTheListenerOnTheAddressTheClientUsed) {
    ProxyServer proxy("'socksBind' => '1',");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    for (const char* reached : {"127.0.0.1", "127.0.0.7"}) {
        SCOPED_TRACE(reached);
        // The client reaches the proxy under a chosen loopback address, and the bind reply must
        // name that same address.
        int fd = connectTo(proxy.port(), reached);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, bytes({5, 1, 0}) + bytes({5, 2, 0, 1, 127, 0, 0, 5}) + port16(9)));
        // Two bytes of method choice and ten of the first bind reply, whose last two are the
        // listener's port.
        std::string first = readBytes(fd, 12);
        ASSERT_EQ(first.size(), 12u) << proxy.errorLog();
        in_addr where{};
        inet_aton(reached, &where);
        EXPECT_EQ(first.substr(0, 10), bytes({5, 0, 5, 0, 0, 1}) + std::string(reinterpret_cast<char*>(&where), 4));
        // High byte first. The casts keep a byte above 127 from turning negative: 0x9c and 0x40
        // give 156 * 256 + 64 = 40000.
        int bound = (static_cast<unsigned char>(first[10]) << 8) | static_cast<unsigned char>(first[11]);
        ASSERT_NE(bound, 0);

        // Another address is turned away; the listener waits on.
        int stranger = connectTo(bound, reached, "127.0.0.6");
        // The connect itself succeeds for a stranger too; being turned away shows as a close
        // without data.
        ASSERT_GE(stranger, 0);
        EXPECT_TRUE(closesSilently(stranger));
        close(stranger);

        int incoming = connectTo(bound, reached, "127.0.0.5");
        ASSERT_GE(incoming, 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // The system chose the caller's port, so it is asked for here to compare it with the port
        // in the second reply.
        getsockname(incoming, reinterpret_cast<sockaddr*>(&local), &length);
        EXPECT_EQ(readBytes(fd, 10), bytes({5, 0, 0, 1, 127, 0, 0, 5}) + port16(ntohs(local.sin_port)));
        ASSERT_TRUE(sendAll(incoming, "from the far side"));
        EXPECT_EQ(readBytes(fd, 17), "from the far side");
        ASSERT_TRUE(sendAll(fd, "and back"));
        EXPECT_EQ(readBytes(incoming, 8), "and back");
        close(incoming);
        close(fd);
    }
}

TEST(SocksBind, AListenerThatNobodyReachesClosesAfterTheTimeOut) {
    ProxyServer proxy("'socksBind' => '1', 'timeOutSeconds' => '5',");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    struct Case {
        const char* name;
        std::string request;
        // For version 5 the two bytes of method choice come first, giving 12 bytes with the port
        // at 10. A version 4 reply has 8 bytes, and its port follows the first two.
        size_t firstSize;  // of the first reply
        size_t portAt;     // of the bound port in it
        std::string failure;
    } cases[] = {
        {"version 5", bytes({5, 1, 0}) + bytes({5, 2, 0, 1, 127, 0, 0, 5}) + port16(9), 12, 10,
         bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"version 4", bytes({4, 2}) + port16(9) + bytes({127, 0, 0, 5, 0}), 8, 2, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
    };
    // Both wait at once: one time-out for the two.
    std::vector<int> fds, ports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(proxy.port());
        ASSERT_TRUE(sendAll(fd, c.request));
        std::string first = readBytes(fd, c.firstSize);
        ASSERT_EQ(first.size(), c.firstSize);
        fds.push_back(fd);
        ports.push_back((static_cast<unsigned char>(first[c.portAt]) << 8) |
                        static_cast<unsigned char>(first[c.portAt + 1]));
    }
    // Six seconds pass the limit of five without a real wait. This comes after both first replies,
    // when both listeners are known to exist.
    proxy.advanceClock(6s);
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(readBytes(fds[i], cases[i].failure.size(), 20s), cases[i].failure);
        EXPECT_TRUE(closesSilently(fds[i]));
        close(fds[i]);
        // Even the address named in the request finds nobody listening now.
        EXPECT_EQ(connectTo(ports[i], "127.0.0.1", "127.0.0.5"), -1);
    }
}

}  // namespace
}  // namespace e2e
