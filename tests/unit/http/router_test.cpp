#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <string>

#include <vector>
#include "unit/support/observed.h"

#include "base/clock.h"
#include "http/exchange.h"
#include "http/loop_events.h"
#include "http/relay.h"
#include "http/router.h"
#include "net/resolver.h"
#include "router_fixture.h"

namespace marrowfen {

namespace {

// Both texts are searched for inside the client's output, so the page around them is free to
// change. They also tell the two refusals apart.
const char kLocalPage[] = "Don't use proxy for localhost, use the .pac config instead of manual proxy.";
const char kIntranetPage[] = "Access to intranet IPs is blocked for anonymous proxy mode.";

class RouterTest : public RecordTest {
protected:
    // A client whose head has been read up to its empty line.
    Connection* clientWithHead(std::initializer_list<const char*> lines) {
        Connection* c = newClient();
        EXPECT_EQ(feed(c, lines), 1);
        return c;
    }

    // Ends both exchanges, as at the end of a complete keep-alive response.
    static void finishExchange(Connection* c) {
        // Both records stay open after this, which is what lets the keep-alive test feed another
        // head to the same client.
        endExchange(c->partner, 0);
        endExchange(c, 0);
    }
};

TEST_F(RouterTest, DirectRequestSendsOriginFormLineAndForwardedHeaders) {
    Listener origin;
    struct {
        const char* rest;
        const char* line;
    } cases[] = {
        {"/a/b?x=1&y", "GET /a/b?x=1&y HTTP/1.1\n"},
        {"/a?", "GET /a HTTP/1.1\n"},
        {"", "GET / HTTP/1.1\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.rest);
        std::string request = "GET " + origin.url(k.rest) + " HTTP/1.1";
        Connection* c = clientWithHead({request.c_str(), "Host: 127.0.0.2\r", "Accept: */*\r"});
        UpstreamConnection* s = upstreamOf(c->partner);
        ASSERT_EQ(routeRequest(c), 1);
        // One Host line, the URL's (with its port), in the request line's line end.
        EXPECT_EQ(unread(s->out),
                  std::string(k.line) + "Host: 127.0.0.2:" + std::to_string(origin.port) + "\nAccept: */*\r\n");
        EXPECT_EQ(s->forwardHeaders.data, nullptr);
        EXPECT_NE(s->fd, -1);
        EXPECT_EQ(s->connectedAddr, origin.addr);
        ASSERT_TRUE(origin.acceptOne());
        // The request goes out to the origin as it was queued.
        std::string expected = unread(s->out);
        ASSERT_TRUE(wantsWrite(s));
        ASSERT_EQ(After::Keep, writeHandler(s));
        std::string received;
        for (int round = 0; round < 100 && received.size() < expected.size(); round++) {
            pollfd entry{origin.accepted.back(), POLLIN, 0};
            if (poll(&entry, 1, 5000) != 1) break;
            char bytes[4096];
            ssize_t n = recv(origin.accepted.back(), bytes, sizeof bytes, 0);
            if (n <= 0) break;
            received.append(bytes, static_cast<size_t>(n));
        }
        EXPECT_EQ(expected, received);
        destroyConnection(c);
    }
}

// The client hears "established" only once the connect has completed.
TEST_F(RouterTest, DirectTunnelIsConfirmedAfterItsConnectAndSendsNothingUpstream) {
    Listener origin;
    std::string request = "CONNECT 127.0.0.2:" + std::to_string(origin.port) + " HTTP/1.1\r";
    Connection* c = clientWithHead({request.c_str(), "Host: x\r", "User-Agent: t\r"});
    Connection* s = c->partner;
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_EQ(unread(c->out), "");
    // Nothing to send, yet the loop waits for writability: the connect.
    EXPECT_TRUE(wantsWrite(s));
    EXPECT_EQ(unread(s->out), "");
    EXPECT_EQ(unread(s->forwardHeaders), "");
    EXPECT_TRUE(s->headRead);
    EXPECT_TRUE(origin.acceptOne());
    pollfd entry{s->fd, POLLOUT, 0};
    ASSERT_EQ(1, poll(&entry, 1, 5000));
    ASSERT_EQ(After::Keep, writeHandler(s));
    EXPECT_EQ(unread(c->out), "HTTP/1.0 200 Connection established\r\n\r\n");
    // Said once: the connect is no longer waited for.
    EXPECT_FALSE(wantsWrite(s));
    ASSERT_EQ(After::Keep, writeHandler(s));
    EXPECT_EQ(unread(c->out), "HTTP/1.0 200 Connection established\r\n\r\n");
}

// One target that must be refused. The special port values are resolved inside the test, because
// the proxy's own port is known only once the fixture has set up the server.
struct RefusalCase {
    const char* host;
    int port;  // 0: the proxy's own port, -1: its peer port
    bool peerMode;
    const char* page;
};

const RefusalCase kRefusals[] = {
    {"127.0.0.1", 80, false, kLocalPage},
    {"127.1", 9999, false, kLocalPage},
    {"0.0.0.0", 80, false, kLocalPage},
    {"0", 80, false, kLocalPage},
    // Any loopback address at our own ports comes back to us from 127.0.0.1.
    {"127.0.0.5", 0, false, kLocalPage},
    {"127.0.0.5", -1, false, kLocalPage},
    {"127.0.0.5", -1, true, kLocalPage},
    {"10.1.2.3", 80, true, kIntranetPage},
    {"192.168.0.1", 80, true, kIntranetPage},
    {"[fd00::1]", 80, true, kIntranetPage},
    {"[fe80::1]", 80, true, kIntranetPage},
};

TEST_F(RouterTest, RefusedTargetsGetTheirPageAndNoConnection) {
    server->peerNet.anonPort = 8443;
    for (const RefusalCase& k : kRefusals) {
        SCOPED_TRACE(std::string(k.host) + ":" + std::to_string(k.port) + (k.peerMode ? " peer mode" : ""));
        // One flag sets both switches, so the intranet rows run with peer mode and its intranet
        // block turned on together.
        server->peerNet.anonProxy = k.peerMode;
        server->peerNet.anonProxyBlockIntranet = k.peerMode;
        int port = k.port == 0 ? server->port : k.port == -1 ? server->peerNet.anonPort : k.port;
        for (const char* form : {"GET http://%s:%d/ HTTP/1.1\r", "CONNECT %s:%d HTTP/1.1\r"}) {
            char request[128];
            snprintf(request, sizeof request, form, k.host, port);
            SCOPED_TRACE(request);
            Connection* c = clientWithHead({request});
            Connection* s = c->partner;
            EXPECT_EQ(routeRequest(c), 0);
            EXPECT_NE(unread(c->out).find(k.page), std::string::npos);
            // A refused tunnel must not be confirmed as well: the client would take the page for
            // data from the origin.
            EXPECT_EQ(unread(c->out).find("Connection established"), std::string::npos);
            EXPECT_EQ(s->fd, -1);
            // The loop drops the upstream; the client stays for its page.
            unit_support::runClosePass(*server);
            EXPECT_EQ(c->partner, nullptr);
            // Only the client is left. The count holds in each round because the client is
            // destroyed at the end of the one before.
            EXPECT_EQ(server->connectionCount, 1);
            destroyConnection(c);
        }
    }
}

// The peer network is IPv4 alone: a member cannot have us reach an IPv6
// target, whatever its range, nor a name through its IPv6 addresses.
TEST_F(RouterTest, MembersAskingForAnIpv6TargetAreRefused) {
    server->peerNet.anonProxy = 1;
    for (const char* request : {"GET http://[2001:db8::1]:80/ HTTP/1.1\r", "CONNECT [2001:db8::1]:443 HTTP/1.1\r"}) {
        SCOPED_TRACE(request);
        Connection* c = clientWithHead({request});
        Connection* s = c->partner;
        c->peerFlags |= PF_FROM_PEER;
        s->peerFlags |= PF_FROM_PEER;
        EXPECT_EQ(routeRequest(c), 0);
        EXPECT_NE(unread(c->out).find(kIntranetPage), std::string::npos) << unread(c->out);
        EXPECT_EQ(s->fd, -1);
        unit_support::runClosePass(*server);
        destroyConnection(c);
    }
}

TEST_F(RouterTest, OtherLoopbackAddressesAndPortsStayAllowed) {
    server->peerNet.anonPort = 8443;
    Listener origin("127.0.0.5");
    char request[128];
    snprintf(request, sizeof request, "GET http://127.0.0.5:%d/ HTTP/1.1\r", origin.port);
    Connection* c = clientWithHead({request});
    EXPECT_EQ(routeRequest(c), 1);
    EXPECT_TRUE(origin.acceptOne());
}

TEST_F(RouterTest, KeepAliveReusesTheConnectionForTheSameAddressAndPortOnly) {
    Listener first;
    Listener second;
    std::string one = "GET " + first.url("/1") + " HTTP/1.1\r";
    Connection* c = clientWithHead({one.c_str()});
    UpstreamConnection* s = upstreamOf(c->partner);
    ASSERT_EQ(routeRequest(c), 1);
    int firstFd = s->fd;
    ASSERT_TRUE(first.acceptOne());
    finishExchange(c);

    std::string two = "GET " + first.url("/2") + " HTTP/1.1\r";
    ASSERT_EQ(feed(c, {two.c_str()}), 1);
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_EQ(s->fd, firstFd);
    // A new connection would start its count of exchanges again.
    EXPECT_EQ(s->exchanges, 1);
    EXPECT_EQ(unread(s->out), "GET /2 HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(first.port) + "\r\n");
    finishExchange(c);

    std::string three = "GET " + second.url("/3") + " HTTP/1.1\r";
    ASSERT_EQ(feed(c, {three.c_str()}), 1);
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_EQ(s->connectedPort, htons(second.port));
    EXPECT_EQ(s->exchanges, 0);
    EXPECT_TRUE(second.acceptOne());
    EXPECT_TRUE(closedByPeer(first.accepted[0]));
}

TEST_F(RouterTest, RecentlyConnectedHostNeedsNoLookupAndAnOldEntryDoes) {
    // "localhost" resolves offline; the remembered address says otherwise,
    // so the outcome shows which of the two was used.
    Listener origin;
    std::string request = "GET http://localhost:" + std::to_string(origin.port) + "/ HTTP/1.1\r";

    tableSet(&server->dnsCache, "localhost", "127.0.0.2", true);
    Connection* c = clientWithHead({request.c_str()});
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_EQ(upstreamOf(c->partner)->connectedAddr, origin.addr);
    EXPECT_TRUE(origin.acceptOne());
    destroyConnection(c);

    tableFind(&server->dnsCache, "localhost")->stamp = static_cast<int32_t>(time(nullptr)) - 61;
    c = clientWithHead({request.c_str()});
    UpstreamConnection* s = upstreamOf(c->partner);
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_TRUE(isUnset(s->connectedAddr));
    // The worker may already be done; its pipe stays open until the loop
    // takes the result.
    ASSERT_TRUE(s->resolverPipeRead);
    pollfd wake{s->resolverPipeRead.get(), POLLIN, 0};
    ASSERT_EQ(poll(&wake, 1, 10000), 1);
    // The lookup found the local host, which is refused.
    EXPECT_EQ(onResolved(s), After::CloseAfterOutput);
    EXPECT_NE(unread(c->out).find(kLocalPage), std::string::npos);
}

TEST_F(RouterTest, ALookupWithOneLocalAddressAmongOthersConnectsNowhere) {
    Listener origin;
    std::string request = "GET http://localhost:" + std::to_string(origin.port) + "/ HTTP/1.1\r";
    Connection* c = clientWithHead({request.c_str()});
    UpstreamConnection* s = upstreamOf(c->partner);
    ASSERT_EQ(routeRequest(c), 1);
    ASSERT_TRUE(s->resolverPipeRead);
    pollfd wake{s->resolverPipeRead.get(), POLLIN, 0};
    ASSERT_EQ(poll(&wake, 1, 10000), 1);
    // As a name with an open address first and 127.0.0.1 behind it.
    uint16_t port = htons(static_cast<uint16_t>(origin.port));
    free(s->candidates);
    s->candidates = static_cast<Candidate*>(calloc(2, sizeof(Candidate)));
    s->candidates[0] = {origin.addr, port, 0};
    s->candidates[1] = {ipv4Address(htonl(INADDR_LOOPBACK)), port, 0};
    s->candidateCount = 2;
    s->nextCandidate = 1;
    s->targetAddr = origin.addr;
    EXPECT_EQ(onResolved(s), After::CloseAfterOutput);
    EXPECT_NE(unread(c->out).find(kLocalPage), std::string::npos);
    pollfd none{origin.fd, POLLIN, 0};
    EXPECT_EQ(poll(&none, 1, 0), 0);
}

using unit_support::ipOf;

TEST(RefusesTarget, LoopbackOnlyWhereOpenedAndOurPortsNowhereOnThisMachine) {
    ServerState server{};
    server.localhostAddr = ipOf("127.0.0.1");
    server.port = 8080;
    server.peerNet.anonPort = 8443;
    server.ownAddresses[0] = ipOf("127.0.0.1");
    server.ownAddresses[1] = ipOf("192.0.2.7");
    server.ownAddresses[2] = ipOf("2001:db8::7");
    server.ownAddresses[3] = ipOf("::1");
    server.ownAddressCount = 4;
    struct {
        std::vector<const char*> opened;
        const char* addr;
        int port;
        bool refused;
    } cases[] = {
        {{}, "127.0.0.2", 80, true},
        {{}, "127.255.255.254", 80, true},
        {{}, "0.0.0.0", 80, true},
        {{}, "0.9.9.9", 80, true},
        {{"127.0.0.2"}, "127.0.0.2", 80, false},
        {{"127.0.0.2"}, "127.0.0.3", 80, true},
        {{"127.0.0.0/24"}, "127.0.0.200", 80, false},
        {{"127.0.0.0/24"}, "127.0.1.1", 80, true},
        {{"127.0.0.0/8"}, "127.0.0.1", 80, true},
        {{"127.0.0.0/8"}, "127.0.0.3", 8080, true},
        {{"127.0.0.0/8"}, "127.0.0.3", 8443, true},
        {{}, "192.0.2.7", 8080, true},
        {{}, "192.0.2.7", 8443, true},
        {{}, "192.0.2.7", 80, false},
        {{}, "192.0.2.8", 8080, false},
        {{}, "10.0.0.1", 8080, false},
        // IPv6: ::1 is loopback like 127.0.0.2, :: is never a target, and a
        // mapped address is the IPv4 one.
        {{}, "::1", 80, true},
        {{"127.0.0.0/8"}, "::1", 80, true},
        {{"::1"}, "::1", 80, false},
        {{"::1"}, "::1", 8080, true},
        {{"::1"}, "127.0.0.2", 80, true},
        {{}, "::", 80, true},
        {{}, "::ffff:127.0.0.1", 80, true},
        {{"127.0.0.0/8"}, "::ffff:127.0.0.9", 80, false},
        {{}, "::ffff:0.1.2.3", 80, true},
        {{}, "2001:db8::7", 8080, true},
        {{}, "2001:db8::7", 80, false},
        {{}, "2001:db8::8", 8080, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.addr) + ":" + std::to_string(k.port) + " with " + std::to_string(k.opened.size()));
        server.loopbackTargetCount = 0;
        for (const char* r : k.opened)
            ASSERT_TRUE(readAddressRange(r, &server.loopbackTargets[server.loopbackTargetCount++]));
        EXPECT_EQ(refusesTarget(server, ipOf(k.addr), htons(static_cast<uint16_t>(k.port))), k.refused);
    }
}

// The name is a literal address here, so key and value are the same text.
TEST_F(RouterTest, DirectConnectRemembersTheHostAddress) {
    Listener origin;
    std::string request = "GET " + origin.url("/") + " HTTP/1.1\r";
    Connection* c = clientWithHead({request.c_str()});
    ASSERT_EQ(routeRequest(c), 1);
    TableEntry* e = tableFind(&server->dnsCache, "127.0.0.2");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "127.0.0.2");
}

TEST_F(RouterTest, InternalHostNeverGoesUpstream) {
    Connection* c = clientWithHead({"GET http://marrowfen/ping HTTP/1.1\r", "Host: marrowfen\r"});
    Connection* s = c->partner;
    // The result is 1 although no upstream was opened: the command was answered here and its
    // output waits in the client's buffer.
    EXPECT_EQ(routeRequest(c), 1);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(unread(s->out), "");
    EXPECT_NE(unread(c->out).find("pinged"), std::string::npos) << unread(c->out);
    // The loop drops the upstream, and the command's exchange is not logged.
    unit_support::runClosePass(*server);
    EXPECT_EQ(c->partner, nullptr);
    EXPECT_TRUE(loggedExchanges().empty());
}

TEST_F(RouterTest, PagePendingFromTheHeadStopsRouting) {
    Listener origin;
    std::string request = "GET " + origin.url("/") + " HTTP/1.1\r";
    // Reading this key line already leaves output for the client. The target itself is reachable,
    // so only that pending output can explain why no connection is opened below.
    Connection* c = clientWithHead({request.c_str(), "Anon-Proxy-Authorization: 0badcafe\r"});
    ASSERT_FALSE(outputDrained(c));
    EXPECT_EQ(routeRequest(c), 1);
    EXPECT_EQ(c->partner->fd, -1);
    EXPECT_EQ(unread(c->partner->out), "");
}

// A connect with an address of the other family behind it has 250 ms to
// itself; then the other family is tried, and the slow address again at the
// end. A name of one family starts no such wait.
TEST_F(RouterTest, TheOtherFamilyGetsItsTurnAfterTheHeadStart) {
    Listener six("::1");
    if (!six.bound) GTEST_SKIP() << "no IPv6 loopback";
    Listener four;
    readAddressRange("::1", &server->loopbackTargets[server->loopbackTargetCount++]);
    struct Case {
        const char* name;
        bool mixed;
    } cases[] = {{"IPv6 then IPv4", true}, {"IPv4 only", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string request = "GET http://both.test/ HTTP/1.1\r";
        Connection* c = clientWithHead({request.c_str()});
        UpstreamConnection* s = upstreamOf(c->partner);
        const Listener& first = k.mixed ? six : four;
        s->candidates = static_cast<Candidate*>(calloc(2, sizeof(Candidate)));
        s->candidates[0] = {first.addr, htons(static_cast<uint16_t>(first.port)), 0};
        s->candidates[1] = {four.addr, htons(static_cast<uint16_t>(four.port)), 0};
        s->candidateCount = 2;
        s->nextCandidate = 1;
        s->targetAddr = first.addr;
        s->targetPort = s->candidates[0].port;
        queueOutput(s, "GET / HTTP/1.1\r\n\r\n", 18);  // a request not yet sent: still connecting
        ASSERT_NE(connectUpstream(s), -1);
        EXPECT_EQ(s->connectedAddr, first.addr);
        if (!k.mixed) {
            EXPECT_EQ(s->familyWaitEndsMs, 0);
            EXPECT_EQ(server->nextFamilyWaitMs, 0);
            destroyConnection(c);
            continue;
        }
        ASSERT_NE(server->nextFamilyWaitMs, 0);
        Clock::advance(249);
        endFamilyWaits(*server);
        EXPECT_EQ(s->connectedAddr, six.addr) << "still within its head start";
        Clock::advance(1);
        endFamilyWaits(*server);
        EXPECT_EQ(s->connectedAddr, four.addr);
        // The slow one comes again after the rest, with the full limit:
        // the head start is given once, or a far origin would lose every turn.
        ASSERT_EQ(s->candidateCount, 3);
        EXPECT_EQ(s->candidates[2].addr, six.addr);
        EXPECT_EQ(s->familyWaitEndsMs, 0);
        EXPECT_EQ(server->nextFamilyWaitMs, 0);
        EXPECT_TRUE(four.acceptOne());
        destroyConnection(c);
    }
    Clock::reset();
}

// The dnsCache keeps every address of a name, the one in use first; a name
// of one address allocates nothing when it is read back.
TEST_F(RouterTest, DnsCacheKeepsBothFamiliesOfAName) {
    UpstreamConnection* from = newUpstreamConnection(*server, nullptr);
    from->candidates = static_cast<Candidate*>(calloc(3, sizeof(Candidate)));
    from->candidates[0] = {ipOf("2001:db8::1"), htons(80), 0};
    from->candidates[1] = {ipOf("192.0.2.1"), htons(80), 0};
    from->candidates[2] = {ipOf("192.0.2.9"), htons(80), 3};  // a member, not the name's
    from->candidateCount = 3;
    from->targetAddr = ipOf("192.0.2.1");
    rememberAddress(*server, "both.test", from);
    from->candidateCount = 0;
    from->targetAddr = ipOf("192.0.2.2");
    rememberAddress(*server, "one.test", from);
    EXPECT_STREQ(tableFind(&server->dnsCache, "both.test")->value, "192.0.2.1 2001:db8::1");

    UpstreamConnection* s = newUpstreamConnection(*server, nullptr);
    s->targetPort = htons(8080);
    ASSERT_TRUE(knownAddress(*server, "both.test", s));
    EXPECT_EQ(s->targetAddr, ipOf("192.0.2.1"));
    ASSERT_EQ(s->candidateCount, 2);
    EXPECT_EQ(s->candidates[1].addr, ipOf("2001:db8::1"));
    EXPECT_EQ(s->candidates[1].port, htons(8080));
    EXPECT_EQ(s->nextCandidate, 1);

    UpstreamConnection* t = newUpstreamConnection(*server, nullptr);
    ASSERT_TRUE(knownAddress(*server, "one.test", t));
    EXPECT_EQ(t->targetAddr, ipOf("192.0.2.2"));
    EXPECT_EQ(t->candidates, nullptr);
    ASSERT_TRUE(knownAddress(*server, "[::1]", t));
    EXPECT_EQ(t->targetAddr, ipOf("::1"));
    EXPECT_FALSE(knownAddress(*server, "unknown.test", t));
    for (Connection* r : {from, s, t}) destroyConnection(r);
}

TEST_F(RouterTest, FailedConnectMovesThroughTheCandidates) {
    Listener a;
    Listener b("127.0.0.3");
    std::string request = "GET " + a.url("/") + " HTTP/1.1\r";
    Connection* c = clientWithHead({request.c_str()});
    UpstreamConnection* s = upstreamOf(c->partner);
    ASSERT_EQ(routeRequest(c), 1);
    ASSERT_TRUE(a.acceptOne());

    // As a lookup of a host with three addresses leaves them: the first is
    // in use.
    s->candidates = static_cast<Candidate*>(calloc(3, sizeof(Candidate)));
    s->candidates[0] = {a.addr, htons(static_cast<uint16_t>(a.port)), 0};
    s->candidates[1] = {b.addr, htons(static_cast<uint16_t>(b.port)), 0};
    s->candidates[2] = {ipv4Address(htonl(INADDR_LOOPBACK)), htons(static_cast<uint16_t>(a.port)), 0};
    s->candidateCount = 3;
    s->nextCandidate = 1;

    EXPECT_EQ(tryNextCandidate(s), s->fd);
    EXPECT_EQ(s->connectedAddr, b.addr);
    EXPECT_TRUE(b.acceptOne());
    EXPECT_TRUE(closedByPeer(a.accepted[0]));
    // The request is still whole for the new address.
    EXPECT_EQ(unread(s->out), "GET / HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(a.port) + "\r\n");

    EXPECT_EQ(tryNextCandidate(s), -1);
    EXPECT_NE(unread(c->out).find(kLocalPage), std::string::npos);
    EXPECT_EQ(tryNextCandidate(s), -1);
}

// Tests connectUpstream without routing. The only additions to the base fixture are a TLS client
// context and a helper that builds the upstream record.
class PeerConnectionTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        server->tlsContext = SSL_CTX_new(TLS_client_method());
    }
    void TearDown() override {
        // The pointer is copied first because the context is released after the base teardown,
        // when server is no longer to be touched.
        SSL_CTX* context = server->tlsContext;
        RouterTest::TearDown();
        SSL_CTX_free(context);
    }

    // Fills in just what connectUpstream needs: the target in network byte order and, for a peer,
    // the flag that asks for TLS on the connection.
    Connection* serverSide(const Listener& to, bool viaPeer) {
        Connection* c = newClient();
        Connection* s = newConnection(*server, c);
        s->targetAddr = to.addr;
        s->targetPort = htons(static_cast<uint16_t>(to.port));
        if (viaPeer) s->peerFlags |= PF_VIA_PEER;
        return s;
    }
};

TEST_F(PeerConnectionTest, PeerConnectionIsReusedOnlyWithItsTlsLayer) {
    Listener peer;
    Connection* s = serverSide(peer, true);
    int fd = connectUpstream(s);
    ASSERT_NE(fd, -1);
    ASSERT_NE(s->tls, nullptr);
    SSL* tls = s->tls;
    ASSERT_TRUE(peer.acceptOne());

    // The same descriptor and the same SSL object show that nothing was reopened. A new handshake
    // on the old socket would break the stream.
    EXPECT_EQ(connectUpstream(s), fd);
    EXPECT_EQ(s->tls, tls);

    // The same address and port spoken to directly needs a plain stream.
    s->peerFlags &= ~PF_VIA_PEER;
    int plain = connectUpstream(s);
    EXPECT_NE(plain, -1);
    EXPECT_EQ(s->tls, nullptr);
    EXPECT_TRUE(peer.acceptOne());
    EXPECT_TRUE(closedByPeer(peer.accepted[0]));

    // And back: a plain stream never carries a peer request.
    s->peerFlags |= PF_VIA_PEER;
    EXPECT_NE(connectUpstream(s), -1);
    EXPECT_NE(s->tls, nullptr);
    EXPECT_TRUE(peer.acceptOne());
}

TEST_F(PeerConnectionTest, CloseTlsReleasesTheLayer) {
    Listener peer;
    Connection* s = serverSide(peer, true);
    ASSERT_NE(connectUpstream(s), -1);
    closeTls(s);
    EXPECT_EQ(s->tls, nullptr);
    EXPECT_EQ(s->tlsBio, nullptr);
    // A second close finds both pointers null and must do nothing.
    closeTls(s);
}

}  // namespace

}  // namespace marrowfen
