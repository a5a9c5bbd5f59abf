// The peer route of routing: an Anon rule sends the request to a member of
// the peer network over TLS, with its key line, and a failed member makes
// way for the next with the key line rewritten in place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "access/config.h"
#include "anon/peer_net.h"
#include "http/exchange.h"
#include "http/router.h"
#include "router_fixture.h"

namespace marrowfen {

namespace {

class PeerRouteTest : public InTempDirTest {
protected:
    void SetUp() override {
        InTempDirTest::SetUp();
        initPeerNet(server->peerNet, *server);
        server->peerNet.anonProxy = 1;
        server->tlsContext = SSL_CTX_new(TLS_client_method());
        server->configFile = "config.php";
        server->timeOutSeconds = 60;
        server->dataTimeOutSeconds = 300;
        server->peerNet.anonPort = 8443;
        std::ofstream("config.php")
            << "'loopbackTargets' '127.0.0.0/8' 'access' ((('Host' 'is' 'peer.example') 'Anon' ''))";
        ASSERT_EQ(readConfig(*server), 1);
        addPeer(first, 0x0000aaaa);
        addPeer(second, 0x0000bbbb);
    }
    void TearDown() override {
        // Records may still point at peer entries: they go first.
        while (server->connections != nullptr) destroyConnection(server->connections);
        freePeerNet(server->peerNet);
        SSL_CTX* context = server->tlsContext;
        InTempDirTest::TearDown();
        SSL_CTX_free(context);
    }

    void addPeer(const Listener& at, uint32_t key) {
        PeerEntry& e = server->peerNet.peers[server->peerNet.peerCount++];
        e = PeerEntry{};
        e.addr = ipv4Of(at.addr);
        e.port = htons(static_cast<uint16_t>(at.port));
        e.key = htonl(key);
        e.time = static_cast<uint32_t>(time(nullptr));
    }

    // The key line the member now connected to must receive.
    std::string keyLineFor(const UpstreamConnection* s) const {
        return s->connectedAddr == first.addr ? "Anon-Proxy-Authorization: 0000aaaa\r\n"
                                              : "Anon-Proxy-Authorization: 0000bbbb\r\n";
    }

    Listener first{"127.0.0.2"};
    Listener second{"127.0.0.3"};
};

TEST_F(PeerRouteTest, RequestGoesToAMemberWithTheAbsoluteUrlAndItsKey) {
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"GET http://peer.example/x?y=1 HTTP/1.1\r", "Proxy-Connection: keep-alive\r", "Accept: */*\r"}),
              1);
    UpstreamConnection* s = upstreamOf(c->partner);
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_NE(s->tls, nullptr);
    ASSERT_TRUE(s->connectedAddr == first.addr || s->connectedAddr == second.addr);
    const std::string head =
        "GET http://peer.example/x?y=1 HTTP/1.1\r\nHost: peer.example\r\nAccept: */*\r\nProxy-Connection: "
        "keep-alive\r\n";
    EXPECT_EQ(unread(s->out), head + keyLineFor(s));
    // A peer route is not remembered as the host's address.
    EXPECT_EQ(tableFind(&server->dnsCache, "peer.example"), nullptr);

    ASSERT_GT(s->candidateCount, 1);
    // Make the next candidate the other member, whose key differs.
    int other = s->connectedAddr == first.addr ? 1 : 0;
    const PeerEntry& next = server->peerNet.peers[other];
    s->candidates[s->nextCandidate] = Candidate{ipv4Address(next.addr), next.port, other + 1};
    PeerEntry* failed = currentPeerEntry(s);
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(tryNextCandidate(s), -1);
    EXPECT_EQ(failed->fails, 1);
    EXPECT_EQ(s->connectedAddr, ipv4Address(next.addr));
    EXPECT_NE(s->tls, nullptr);
    // The same length, rewritten in place for the member now in use.
    EXPECT_EQ(unread(s->out), head + keyLineFor(s));
    // The exchange is logged as one through that member.
    endExchange(s, 0);
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("proxy:" + std::string(ipv4Address(next.addr) == first.addr ? "127.0.0.2:" : "127.0.0.3:") +
                  std::to_string(ntohs(next.port)),
              unit_support::logField(lines[0], 9));
}

TEST_F(PeerRouteTest, OtherHostsAndRequestsFromPeersGoDirect) {
    Connection* c = newClient();
    std::string request = "GET " + first.url("/") + " HTTP/1.1\r";
    ASSERT_EQ(feed(c, {request.c_str()}), 1);
    ASSERT_EQ(routeRequest(c), 1);
    // Straight to the origin: its own form of the request line, no TLS.
    EXPECT_EQ(unread(c->partner->out), "GET / HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(first.port) + "\r\n");
    EXPECT_EQ(c->partner->tls, nullptr);
    destroyConnection(c);

    // A member's request is fetched here, never sent on to another member.
    server->peerNet.keys[0] = 0x12345678;
    c = newClient();
    ASSERT_EQ(feed(c, {"GET http://peer.example:1/ HTTP/1.1\r", "Anon-Proxy-Authorization: 12345678\r"}), 1);
    tableSet(&server->dnsCache, "peer.example", "127.0.0.2", true);
    ASSERT_EQ(routeRequest(c), 1);
    EXPECT_EQ(unread(c->partner->out), "GET / HTTP/1.1\r\nHost: peer.example:1\r\n");
}

}  // namespace

}  // namespace marrowfen
