#include "http/socks.h"
#include "http/exchange.h"
#include "http/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "http/message_pages.h"
#include "http/socks_request.h"
#include "unit/anon/peer_fixture.h"
#include "unit/support/observed.h"

namespace marrowfen {

namespace {

using ::testing::HasSubstr;

// Takes ints so that values above 127 can be listed without narrowing errors; the cast keeps the
// low eight bits. Zero bytes are kept too, because the string grows by single characters and not
// from a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// High byte first, as SOCKS sends ports: 8080 is 0x1f90 and becomes 0x1f, 0x90.
std::string port16(int port) { return bytes({port >> 8, port & 0xff}); }

// Port comes before address here, the reverse of SOCKS5. The user id is appended as given, so a
// caller that wants it terminated must include the zero byte, as std::string("bob", 4) does.
std::string socks4(int command, const std::string& addr4, int port, const std::string& userId) {
    return bytes({4, command}) + port16(port) + addr4 + userId;
}

std::string socks5(int command, const std::string& addr4, int port) {
    return bytes({5, command, 0, 1}) + addr4 + port16(port);
}

// Address type 3 puts a single length byte before the name, so 255 characters is the longest name
// this can express. The message is 7 bytes longer than the name: 11 characters give 18 bytes.
std::string socks5Named(int command, const std::string& name, int port) {
    return bytes({5, command, 0, 3, static_cast<int>(name.size())}) + name + port16(port);
}

// Six fixed bytes: the marker 126, the key with its highest byte first, and the count of skipped
// bytes that follow. The SOCKS message starts at offset 6 plus that count, so with "xy" it starts
// at 8.
std::string prefix(uint32_t key, const std::string& skipped = "") {
    return bytes({126, static_cast<int>(key >> 24), static_cast<int>((key >> 16) & 0xff),
                  static_cast<int>((key >> 8) & 0xff), static_cast<int>(key & 0xff),
                  static_cast<int>(skipped.size())}) +
           skipped;
}

const std::string kLoopback2 = bytes({127, 0, 0, 2});

TEST(SocksRequestParsing, EveryTruncationWaitsAndTheWholeMessageIsRead) {
    std::string longName(255, 'n');
    struct Case {
        const char* name;
        std::string message;
        int32_t complete;  // bytes from which the request counts as complete
        int32_t length;
        std::string host;
        int port;
        bool named;
    } cases[] = {
        {"socks4", socks4(1, kLoopback2, 80, std::string("bob", 4)), 8, 12, "127.0.0.2", 80, false},
        {"socks5 address", socks5(1, bytes({192, 0, 2, 1}), 443), 10, 10, "192.0.2.1", 443, false},
        {"socks5 name", socks5Named(1, "example.org", 8080), 18, 18, "example.org", 8080, true},
        {"socks5 longest name", socks5Named(2, longName, 21), 262, 262, longName, 21, true},
        // type 4: sixteen address bytes, the host in its URL form
        {"socks5 IPv6", bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') + bytes({1}) + port16(443),
         22, 22, "[2001:db8::1]", 443, false},
        {"socks5 mapped IPv6",
         bytes({5, 1, 0, 4}) + std::string(10, '\0') + bytes({255, 255, 10, 1, 2, 3}) + port16(80), 22, 22, "10.1.2.3",
         80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = reinterpret_cast<const unsigned char*>(c.message.data());
        SocksRequest request;
        for (int32_t n = 0; n < c.complete; n++) EXPECT_EQ(readSocksRequest(p, n, &request), 0) << "length " << n;
        int32_t whole = static_cast<int32_t>(c.message.size());
        ASSERT_EQ(readSocksRequest(p, whole, &request), 1);
        EXPECT_EQ(request.length, c.length);
        EXPECT_EQ(request.host, c.host);
        EXPECT_EQ(ntohs(request.port), c.port);
        EXPECT_EQ(request.named, c.named);
        EXPECT_FALSE(request.userIdOpen);
    }
}

// With 8 fixed bytes and "bo" but no zero byte, the request is already accepted. Its length covers
// the 10 bytes present, and userIdOpen records that the end of the id is still to come.
TEST(SocksRequestParsing, ASocks4UserIdMayEndInLaterData) {
    std::string message = socks4(1, kLoopback2, 80, "bo");
    SocksRequest request;
    ASSERT_EQ(readSocksRequest(reinterpret_cast<const unsigned char*>(message.data()), 10, &request), 1);
    EXPECT_TRUE(request.userIdOpen);
    EXPECT_EQ(request.length, 10);
    EXPECT_EQ(request.command, 1);
}

class SocksHandler : public PeerNetTest {
protected:
    void SetUp() override {
        PeerNetTest::SetUp();
        unit_support::captureAccessLog(*server);
    }
    void TearDown() override {
        if (listenFd != -1) close(listenFd);
        if (server->tlsContext) SSL_CTX_free(server->tlsContext);
        while (server->connections) destroyConnection(server->connections);
        // Destroying a connection can add an access-log line, so the capture must outlast the last
        // connection.
        unit_support::releaseAccessLog(*server);
        PeerNetTest::TearDown();
    }

    // The access-log line of the exchange of server-side record s, which
    // ends with it.
    std::string lineOnceGone(Connection* s) {
        size_t before = unit_support::accessLogLines(*server).size();
        destroyConnection(s);
        std::vector<std::string> lines = unit_support::accessLogLines(*server);
        // An empty answer means that no line, or more than one, was added. The record is gone by
        // now, so callers check everything else on s first.
        return lines.size() == before + 1 ? lines.back() : "";
    }

    Connection* client(const std::string& input) {
        Connection* c = newConnection(*server, nullptr);
        c->flags |= CF_SOCKS | CF_NO_READ | CF_NO_WRITE;
        c->remoteAddr = ipv4Address(htonl(0x7f000002));
        feed(c, input);
        return c;
    }

    static void feed(Connection* c, const std::string& input) {
        bufferAppend(&c->in, input.data(), static_cast<int32_t>(input.size()));
    }

    static std::string unread(const Connection* c) {
        // A buffer that has never held data has no storage, and building a string from a null
        // pointer would be undefined.
        if (c->in.data == nullptr) return {};
        return std::string(c->in.data + c->in.start, static_cast<size_t>(c->in.end - c->in.start));
    }

    // A listening socket on 127.0.0.<hostByte>; answers its port.
    int listenAt(int hostByte) {
        // Kept in the fixture so that TearDown can close it. A test that calls this again must
        // first close the old socket and reset the field, or its descriptor is lost.
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(hostByte));
        EXPECT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listenFd, 4), 0);
        // The port was left at 0, which lets the system pick a free one; getsockname reads back
        // the choice.
        socklen_t len = sizeof addr;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    void clearLog() {
        // Rewinding flushes buffered text and resets the position. Truncating alone would leave
        // the stream's offset where it was.
        rewind(server->errorLog);
        if (ftruncate(fileno(server->errorLog), 0) != 0) ADD_FAILURE() << "log not cleared";
    }

    int listenFd = -1;
};

TEST_F(SocksHandler, TruncatedFirstMessagesWaitWithoutSideEffects) {
    loadPeerKeys(net());
    net().anonProxy = 1;
    std::string messages[] = {
        bytes({5, 2, 0, 1}),
        socks4(1, kLoopback2, 80, std::string("u", 2)),
        prefix(net().keys[0], "xy") + socks5Named(1, "example.org", 80),
        prefix(net().keys[0]) + socks4(1, kLoopback2, 80, std::string("u", 2)),
    };
    for (const std::string& message : messages) {
        // The number of bytes that ends the wait. SOCKS4 needs only its 8 fixed bytes, so the user
        // id does not count; the others need the whole message. Behind a prefix without skipped
        // bytes, offset 6 holds the version, and a 4 there gives 6 + 8 = 14.
        int32_t wait = message[0] == 4 ? 8 : static_cast<int32_t>(message.size());
        if (message[0] == 126 && message[6] == 4) wait = 6 + 8;
        for (int32_t n = 1; n < wait; n++) {
            Connection* c = client(message.substr(0, static_cast<size_t>(n)));
            EXPECT_EQ(handleSocksInput(c), SOCKS_MORE) << "first byte " << int(message[0]) << ", length " << n;
            EXPECT_EQ(c->partner, nullptr);
            // A partial message must stay in the buffer unconsumed, since the next read is
            // appended to it and parsing starts over.
            EXPECT_EQ(unread(c), message.substr(0, static_cast<size_t>(n)));
            destroyConnection(c);
        }
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(SocksHandler, TheRelayPrefixNeedsOneOfTheRecentKeysWithTheNetworkOn) {
    loadPeerKeys(net());
    uint32_t current = net().keys[0];
    uint32_t twoAgo = net().keys[2];
    uint32_t stranger = current ^ 0x5a5a5a5a;
    struct Case {
        const char* name;
        int networkOn;
        uint32_t key;
        bool accepted;
    } cases[] = {
        {"current key", 1, current, true},
        {"key of two rotations ago", 1, twoAgo, true},
        {"wrong key", 1, stranger, false},
        {"network off", 0, current, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        net().anonProxy = c.networkOn;
        // Port 0 ends an accepted request right after the key check.
        Connection* client = this->client(prefix(c.key, "abc") + socks5(1, kLoopback2, 0));
        EXPECT_EQ(handleSocksInput(client), SOCKS_CLOSE);
        char expected[64];
        snprintf(expected, sizeof expected, "Bad key number: 127.0.0.2, %08x\n", c.key);
        std::string log = logged();
        if (c.accepted) {
            ASSERT_NE(client->partner, nullptr);
            // Counted as a peer's exchange when it ends.
            int64_t before = server->stats().statsAnon.total.requests;
            destroyConnection(client->partner);
            EXPECT_EQ(before + 1, server->stats().statsAnon.total.requests);
            EXPECT_THAT(log, HasSubstr("socks has port number of 0"));
        } else {
            EXPECT_EQ(log, expected);
            EXPECT_EQ(client->partner, nullptr);
        }
        char own[16];
        snprintf(own, sizeof own, "%08x", current);
        if (c.key != current) {
            EXPECT_THAT(log, ::testing::Not(HasSubstr(own))) << "own key logged";
        }
        while (server->connections) destroyConnection(server->connections);
    }
}

TEST_F(SocksHandler, RequestsThatCannotBeServedCloseWithALogLine) {
    struct Case {
        const char* name;
        std::string input;
        const char* message;
    } cases[] = {
        {"port 0", socks4(1, kLoopback2, 0, std::string("", 1)),
         "socks has port number of 0, let's close the connection: 127.0.0.2:0\n"},
        {"unknown command", socks5(9, kLoopback2, 80), "unknown socks cmd: 9\n"},
        {"name with a path", socks5Named(1, "a.example/x", 80), "socks bad host name"},
        {"empty name", socks5Named(1, "", 80), "socks bad host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        std::string input = c.input[0] == 5 ? bytes({5, 1, 0}) + c.input : c.input;
        Connection* client = this->client(input);
        int answer;
        while ((answer = handleSocksInput(client)) == SOCKS_HANDLED && !inRelayMode(client)) {}
        EXPECT_EQ(answer, SOCKS_CLOSE);
        EXPECT_THAT(logged(), HasSubstr(c.message));
        // No reply beyond the method choice.
        EXPECT_EQ(pending(client), c.input[0] == 5 ? bytes({5, 0}) : "");
        while (server->connections) destroyConnection(server->connections);
    }
}

TEST_F(SocksHandler, GreetingAndRequestInOnePacketAreBothAnswered) {
    int port = listenAt(2);
    Connection* c = client(bytes({5, 1, 0}) + socks5(1, kLoopback2, port) + "early data");
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    EXPECT_EQ(pending(c), bytes({5, 0}));
    EXPECT_EQ(c->socksStage, kSocksRequest);
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    EXPECT_TRUE(inRelayMode(c));
    Connection* s = c->partner;
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(inRelayMode(s));
    EXPECT_NE(s->fd, -1);
    EXPECT_EQ(std::string(s->url), "socks://127.0.0.2:" + std::to_string(port));
    EXPECT_EQ(std::string(c->url), std::string(s->url));
    EXPECT_EQ(s->urlParts.host, "127.0.0.2");
    EXPECT_EQ(s->urlParts.port, port);
    // The reply waits for the connect; the early data goes first upstream.
    EXPECT_EQ(pending(c), bytes({5, 0}));
    EXPECT_EQ(unread(c), "");
    EXPECT_EQ(pending(s), "early data");
    pollfd entry{s->fd, POLLOUT, 0};
    ASSERT_EQ(1, poll(&entry, 1, 5000));
    ASSERT_EQ(After::Keep, writeHandler(s));
    // The 10-byte reply follows the method choice.
    std::string out = pending(c);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out.substr(2, 4), bytes({5, 0, 0, 1}));
    EXPECT_EQ("SOCKS", unit_support::logField(lineOnceGone(s), 8));
}

TEST_F(SocksHandler, ASocks4UserIdSplitOverTwoReadsIsTrimmedLater) {
    int port = listenAt(2);
    Connection* c = client(socks4(1, kLoopback2, port, "bo"));
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    EXPECT_EQ(pending(c), "");
    pollfd entry{c->partner->fd, POLLOUT, 0};
    ASSERT_EQ(1, poll(&entry, 1, 5000));
    ASSERT_EQ(After::Keep, writeHandler(c->partner));
    // The reply in the client's own version.
    std::string out = pending(c);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out.substr(0, 2), bytes({0, 90}));
    // The rest of the user id never reaches the origin.
    queueOutput(c->partner, std::string("b\0GET /", 7).data(), 7);
    trimSocks4UserId(c);
    EXPECT_EQ(pending(c->partner), "GET /");
}

TEST_F(SocksHandler, ALocalConnectGoesToAPeerWithThePrefixAndTheDataBehindIt) {
    loadPeerKeys(net());
    net().anonProxy = 1;
    server->tlsContext = SSL_CTX_new(TLS_method());
    int peerPort = listenAt(3);
    install({member(3, peerPort, 0x0a0b0c0d, static_cast<uint32_t>(now()))});
    std::string request = socks5Named(1, "origin.example", 80);
    Connection* c = client(bytes({5, 1, 0}) + request + "GET /");
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    Connection* s = c->partner;
    EXPECT_EQ(s->targetAddr, ipv4Address(htonl(0x7f000003)));
    EXPECT_NE(s->tls, nullptr);
    EXPECT_EQ(s->peerSlot, 1);
    EXPECT_EQ(pending(s), bytes({126, 10, 11, 12, 13, 0}) + request + "GET /");
    // The last member answers; nothing but the method choice comes from here.
    EXPECT_EQ(pending(c), bytes({5, 0}));
    EXPECT_FALSE(lookupPending(s)) << "the name travels unresolved";
    EXPECT_EQ("proxy:127.0.0.3:" + std::to_string(peerPort), unit_support::logField(lineOnceGone(s), 9));
}

TEST_F(SocksHandler, NoUsablePeerWithFailAbortGivesTheFailureReply) {
    net().anonProxy = 1;
    net().anonProxyFailAbort = 1;
    Connection* c = client(socks4(1, kLoopback2, 80, std::string("", 1)));
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    // In the client's own version: 8 bytes, request rejected.
    EXPECT_EQ(pending(c), std::string(kSocks4FailureReply, sizeof kSocks4FailureReply));
    EXPECT_EQ(c->partner->fd, -1) << "no direct connection";
    EXPECT_TRUE(inRelayMode(c));
    // The loop drops the partner; the client stays for its reply.
    unit_support::runClosePass(*server);
    EXPECT_EQ(c->partner, nullptr);
    EXPECT_EQ(server->connectionCount, 1);
}

TEST_F(SocksHandler, BindIsRefusedWhileOffAndForANameWhenOn) {
    const std::string v5Failure = bytes({5, 0});
    struct Case {
        const char* name;
        int32_t on;
        std::string request;
        std::string reply;
    } cases[] = {
        {"off, version 5", 0, bytes({5, 1, 0}) + socks5(2, kLoopback2, 9),
         v5Failure + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"off, version 4", 0, socks4(2, kLoopback2, 9, std::string("", 1)), bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
        {"on, version 5 name", 1, bytes({5, 1, 0}) + socks5Named(2, "caller.example", 9),
         v5Failure + bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"on, version 4a name", 1, socks4(2, bytes({0, 0, 0, 1}), 9, std::string("\0caller.example\0", 17)),
         bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        server->socksBind = k.on;
        Connection* c = client(k.request);
        while (!inRelayMode(c)) ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
        EXPECT_EQ(pending(c), k.reply);
        ASSERT_NE(c->partner, nullptr);
        EXPECT_EQ(c->partner->fd, -1);
        EXPECT_TRUE(isClosing(c->partner));
        destroyConnection(c->partner);
        destroyConnection(c);
    }
    EXPECT_EQ(logged(), "");
}

TEST_F(SocksHandler, BindListensWhereTheClientReachedUsAtAPortOfTheSystems) {
    server->socksBind = 1;
    int port = listenAt(4);
    int browser = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7f000004);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(browser, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Connection* c = client(bytes({5, 1, 0}) + socks5(2, bytes({127, 0, 0, 3}), 9));
    c->fd = accept(listenFd, nullptr, nullptr);
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    std::string out = pending(c);
    ASSERT_EQ(out.size(), 12u) << logged();
    EXPECT_EQ(out.substr(2, 8), bytes({5, 0, 0, 1, 127, 0, 0, 4}));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(c->partner->fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(0x7f000004));
    EXPECT_NE(bound.sin_port, 0);
    EXPECT_EQ(out.substr(10, 2), std::string(reinterpret_cast<const char*>(&bound.sin_port), 2));
    close(browser);
}

TEST_F(SocksHandler, ALocalBindIsIgnoredWhileTheNetworkIsOn) {
    server->socksBind = 1;
    net().anonProxy = 1;
    Connection* c = client(socks4(2, bytes({0, 0, 0, 0}), 40000, std::string("", 1)));
    ASSERT_EQ(handleSocksInput(c), SOCKS_HANDLED);
    EXPECT_EQ(c->partner->fd, -1);
    EXPECT_EQ(pending(c), "");
}

}  // namespace

}  // namespace marrowfen
