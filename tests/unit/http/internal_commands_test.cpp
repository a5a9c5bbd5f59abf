#include "http/internal_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/access_rule.h"
#include "anon/peer_net.h"
#include "base/must_alloc.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"
#include "unit/support/observed.h"

namespace marrowfen {

namespace {

uint32_t addr(const char* dotted) { return inet_addr(dotted); }

// Only the bytes from start to end are pending output. A connection that never wrote has no
// buffer, which reads as an empty string.
std::string output(const Connection& c) {
    return c.out.data ? std::string(c.out.data + c.out.start, static_cast<size_t>(c.out.end - c.out.start)) : "";
}

// getline yields nothing after a final newline, so a report of 27 terminated lines gives 27
// entries and no empty one.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A server without rules and a client asking for an internal command.
struct Fixture {
    std::unique_ptr<ServerState> server = std::make_unique<ServerState>();

    Fixture() {
        server->localhostAddr = ipv4Address(addr("127.0.0.1"));
        server->stats().statsTotal.startTime = static_cast<int32_t>(time(nullptr));
    }
    ~Fixture() {
        freeRules(*server);
        while (server->connections) destroyConnection(server->connections);
    }
    // Records are linked newest first, as the server keeps them.
    Connection* record(const char* from, const char* url = "http://marrowfen/x") {
        Connection* c = newConnection(*server, nullptr);
        c->remoteAddr = ipv4Address(addr(from));
        c->url = url ? strdup(url) : nullptr;
        return c;
    }
    // An upstream record with no client, as the list shows one.
    UpstreamConnection* upstreamRecord(const char* from, const char* url) {
        UpstreamConnection* s = newUpstreamConnection(*server, nullptr);
        s->remoteAddr = ipv4Address(addr(from));
        s->url = url ? strdup(url) : nullptr;
        return s;
    }
    std::string run(const char* from, const char* path, uint32_t flags = CF_KEEP_ALIVE) {
        Connection* c = record(from);
        c->flags = flags;
        EXPECT_EQ(dispatchInternalCommand(c, path), 1);
        std::string answer = output(*c);
        EXPECT_TRUE(closedAfterAnswer(c));
        return answer;
    }
    // The answer is the whole exchange: once it is out to the client's
    // socket, the loop closes the connection. c is gone when this is true.
    bool closedAfterAnswer(Connection* c) {
        int ends[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        c->fd = ends[0];
        for (int round = 0; round < 100; round++) {
            bool drained = outputDrained(c);
            EXPECT_EQ(After::Keep, writeHandler(c));
            unit_support::peerHasClosed(ends[1]);  // reads what arrived
            if (drained) break;
        }
        unit_support::runClosePass(*server);
        bool closed = unit_support::peerHasClosed(ends[1]);
        close(ends[1]);
        return closed;
    }
};

// rfind with position 0 can match only at the start, so this is a prefix test that does not scan
// the page.
bool isErrorPageWith(const std::string& out, const std::string& text) {
    return out.rfind("HTTP/1.0 404 Error\r\n", 0) == 0 && out.find(text) != std::string::npos;
}

TEST(InternalCommandsTest, PingAnswersEveryClient) {
    for (const char* from : {"127.0.0.1", "10.1.2.3"}) {
        SCOPED_TRACE(from);
        Fixture f;
        EXPECT_EQ(f.run(from, "/ping"), "HTTP/1.0 200 Ok\n\npinged\n");
    }
}

// Without the peer network no key is accepted, whatever the path holds.
TEST(InternalCommandsTest, PingAnonWithoutPeerNetworkIsNotAnon) {
    for (const char* path : {"/pinganon/", "/pinganon/1a2b3c4d", "/pinganon/zz", "/pinganon/0"}) {
        SCOPED_TRACE(path);
        Fixture f;
        // The same digits as in the second path, so that case is refused because the network is
        // off and not because the key is unknown.
        f.server->peerNet.keys[0] = 0x1a2b3c4d;
        std::string out = f.run("10.1.2.3", path);
        EXPECT_EQ(out, "HTTP/1.0 500 not anon\n\npinged\n");
        EXPECT_EQ(out.size(), 30u);
    }
}

// Reading stops at the first character that is not a hex digit, or after eight digits: "12g4"
// gives 0x12 and a ninth digit is ignored. Upper and lower case count alike. Without a leading
// digit the result is 0, the same as for a written zero.
TEST(InternalCommandsTest, PingAnonKeyDigits) {
    const struct {
        const char* digits;
        uint32_t key;
    } cases[] = {
        {"", 0},
        {"zz", 0},
        {"1a2B3c4D", 0x1a2b3c4d},
        {"1a2b3c4d5", 0x1a2b3c4d},  // at most eight digits
        {"12g4", 0x12},
        {"ffffffff", 0xffffffff},
        {"0000000f", 0xf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        EXPECT_EQ(readPingAnonKey(c.digits), c.key);
    }
}

TEST(InternalCommandsTest, OtherCommandsNeedPermission) {
    for (const char* path : {"/stats", "/shutdown", "/registerProxy", "/nothing"}) {
        SCOPED_TRACE(path);
        Fixture f;
        std::string out = f.run("127.0.0.2", path);
        EXPECT_TRUE(isErrorPageWith(out, "no access to Internal command, localhost always has access.")) << out;
        EXPECT_EQ(f.server->serverFlags, 0u);
        EXPECT_EQ(f.server->shutdownRequester, nullptr);
    }
}

// A rule that applies to one client address.
void addAddressRule(ServerState& server, int32_t action, int32_t op, const char* dotted) {
    AccessRule* rule = addRule(server);
    rule->action = action;
    RuleCondition* condition = addCondition(rule);
    condition->type = COND_USER_IP;
    condition->op = op;
    condition->value = mustStrdup(dotted);
    condition->parsed.range.first = condition->parsed.range.last = ipv4Address(addr(dotted));
}

// Another client needs an Admin rule that decides before any Block rule.
TEST(InternalCommandsTest, AdminRuleGrantsOtherClients) {
    struct Rule {
        int32_t action, op;
        const char* address;
    };
    const struct {
        const char* name;
        std::vector<Rule> rules;
        bool granted;
    } cases[] = {
        {"no rules", {}, false},
        {"admin", {{ACT_ADMIN, OP_IS, "127.0.0.2"}}, true},
        {"admin for another client", {{ACT_ADMIN, OP_IS, "127.0.0.3"}}, false},
        {"admin unless another client", {{ACT_ADMIN, OP_IS_NOT, "127.0.0.3"}}, true},
        {"block first", {{ACT_BLOCK, OP_IS, "127.0.0.2"}, {ACT_ADMIN, OP_IS, "127.0.0.2"}}, false},
        {"admin first", {{ACT_ADMIN, OP_IS, "127.0.0.2"}, {ACT_BLOCK, OP_IS, "127.0.0.2"}}, true},
        {"allow is no admin right", {{ACT_ALLOW, OP_IS, "127.0.0.2"}}, false},
        {"block for another client", {{ACT_BLOCK, OP_IS, "127.0.0.3"}, {ACT_ADMIN, OP_IS, "127.0.0.2"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Rules are consulted in the order they are added, which is what separates "block first"
        // from "admin first".
        for (const Rule& r : c.rules) addAddressRule(*f.server, r.action, r.op, r.address);
        std::string out = f.run("127.0.0.2", "/stats");
        EXPECT_EQ(out.rfind("HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\n", 0) == 0, c.granted) << out;
        // Checked next to the success header, so a case fails if the answer is neither the report
        // nor the refusal.
        EXPECT_EQ(isErrorPageWith(out, "no access to Internal command"), !c.granted);
    }
}

// A Block rule for the local host does not lock it out.
TEST(InternalCommandsTest, LocalHostNeedsNoRule) {
    Fixture f;
    addAddressRule(*f.server, ACT_BLOCK, OP_IS, "127.0.0.1");
    f.run("127.0.0.1", "/shutdown");
    EXPECT_TRUE(f.server->serverFlags & SF_SHUTDOWN);
}

TEST(InternalCommandsTest, ShutdownFromLocalHost) {
    Fixture f;
    Connection* c = f.record("127.0.0.1");
    c->flags = CF_KEEP_ALIVE;
    EXPECT_EQ(dispatchInternalCommand(c, "/shutdown"), 1);
    std::string out = output(*c);
    EXPECT_EQ(out,
              "HTTP/1.0 200 Ok\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
              "<html><body>Shutting down proxy...</body></html>");
    EXPECT_EQ(out.size(), 111u);
    EXPECT_TRUE(f.server->serverFlags & SF_SHUTDOWN);
    EXPECT_EQ(f.server->shutdownRequester, c);
    EXPECT_TRUE(f.closedAfterAnswer(c));
}

TEST(InternalCommandsTest, RegisterProxyWhileOneRunsIsRefused) {
    Fixture f;
    f.server->peerNet.registrationRunning = 1;
    EXPECT_EQ(f.run("127.0.0.1", "/registerProxy"),
              "HTTP/1.0 500 Already registering proxy\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
              "<html><body>Proxy already registering</body></html>");
    EXPECT_EQ(f.server->peerNet.registrationRunning, 1);
}

// Paths are compared whole and case-sensitively; the path goes into the page
// escaped.
TEST(InternalCommandsTest, UnknownCommands) {
    // "/pinganon" without its final slash is unknown too, since only the form with the slash
    // introduces a key. For the empty path the expected "<" is the start of the next tag: a "<"
    // from the path itself would show up as &lt;, so nothing can stand between the colon and the
    // markup.
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/Stats", "unknown command :/Stats"},
        {"/stats/", "unknown command :/stats/"},
        {"/stats?x", "unknown command :/stats?x"},
        {"/ping/", "unknown command :/ping/"},
        {"/pinganon", "unknown command :/pinganon"},
        {"", "unknown command :<"},
        {"/<script>\"x\"", "unknown command :/&lt;script&gt;&quot;x&quot;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fixture f;
        std::string out = f.run("127.0.0.1", c.path);
        EXPECT_TRUE(isErrorPageWith(out, c.shown)) << out;
        EXPECT_EQ(f.server->serverFlags, 0u);
    }
}

TEST(InternalCommandsTest, VeryLongPathsGetABoundedPage) {
    // 10000 characters with the slash; the page must stay below 8195 + 2000 = 10195 bytes.
    const std::string longPath = "/" + std::string(9999, 'a');
    const std::string longKey = "/pinganon/" + std::string(9990, 'f');
    Fixture f;
    std::string out = f.run("127.0.0.1", longPath.c_str());
    EXPECT_TRUE(isErrorPageWith(out, "unknown command :/aaaa"));
    EXPECT_LT(out.size(), 8195u + 2000u);
    EXPECT_EQ(f.run("10.0.0.1", longKey.c_str()), "HTTP/1.0 500 not anon\n\npinged\n");
    EXPECT_TRUE(isErrorPageWith(f.run("10.0.0.1", longPath.c_str()), "no access to Internal command"));
}

// Builds the tail of a counter line: zeros(2) is ",0,0".
std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += ",0";
    return s;
}

TEST(WriteStatisticsTest, ReportAfterFirstStart) {
    Fixture f;
    f.server->stats().statsTotal.startTime -= 100;
    f.server->resolversRunning = 3;
    std::string out = f.run("127.0.0.1", "/stats");
    ASSERT_EQ(out.rfind("HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", 0), 0u);
    std::vector<std::string> got = lines(out.substr(64));
    ASSERT_GE(got.size(), 2u + 24u);
    unsigned uptime = 0;
    ASSERT_EQ(sscanf(got[0].c_str(), "Uptime,0,%u", &uptime), 1) << got[0];
    EXPECT_GE(uptime, 100u);
    EXPECT_LE(uptime, 102u);
    EXPECT_EQ(got[1], "DnsRunning,0,3");

    std::vector<std::string> expected;
    for (const char* label : {"Total", "Cached", "Non Web", "Anon"}) {
        for (const auto& [table, n] : {std::pair{"Total", 1}, {"Hour", 24}, {"Day of Week", 7}}) {
            std::string name = std::string(table) + "," + label;
            expected.push_back(name + " bytes" + zeros(n));
            expected.push_back(name + " requests" + zeros(n));
        }
    }
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.begin() + 26), expected);
    // The asking client is the one connection.
    ASSERT_EQ(got.size(), 27u);
    EXPECT_EQ(got[26].rfind("connection,0,,127.0.0.1:0,0,-1,", 0), 0u) << got[26];
}

TEST(WriteStatisticsTest, CountersInBucketOrder) {
    Fixture f;
    f.server->stats().statsTotal.total = {7, 9000000000};
    f.server->stats().statsCached.hours[14] = {2, 300};
    f.server->stats().statsAnon.weekdays[6] = {1, 5};
    std::vector<std::string> got = lines(f.run("127.0.0.1", "/stats").substr(64));
    auto find = [&](const std::string& prefix) {
        for (const std::string& l : got) {
            if (l.rfind(prefix, 0) == 0) return l;
        }
        return std::string();
    };
    EXPECT_EQ(find("Total,Total bytes,"), "Total,Total bytes,9000000000");
    EXPECT_EQ(find("Total,Total requests,"), "Total,Total requests,7");
    EXPECT_EQ(find("Hour,Cached bytes,"), "Hour,Cached bytes" + zeros(14) + ",300" + zeros(9));
    EXPECT_EQ(find("Hour,Cached requests,"), "Hour,Cached requests" + zeros(14) + ",2" + zeros(9));
    EXPECT_EQ(find("Day of Week,Anon bytes,"), "Day of Week,Anon bytes" + zeros(6) + ",5");
}

// Splits at every comma and keeps empty fields, so "a,,b" gives three. An empty state or URL
// therefore still holds its place in a row of 11.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t comma; (comma = line.find(',', pos)) != std::string::npos; pos = comma + 1) {
        out.push_back(line.substr(pos, comma - pos));
    }
    out.push_back(line.substr(pos));
    return out;
}

TEST(WriteStatisticsTest, OneLinePerConnectionNewestFirst) {
    Fixture f;
    f.server->peerNet.anonProxy = 1;
    f.server->peerNet.registrationOk = 1;
    f.server->peerNet.clockDelta = -3;

    Connection* lookup = f.upstreamRecord("10.0.0.9", nullptr);
    lookup->flags = CF_SERVER_SIDE;
    enterResolving(lookup);

    Connection* user = f.record("10.0.0.7", "http://example.org/a?b");
    user->remotePort = 5000;
    user->fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // its connection
    user->bytesIn = 10;
    user->totalIn = 5;
    user->bytesOut = 3;
    user->totalOut = 4;
    user->exchanges = 2;

    UpstreamConnection* socks = f.upstreamRecord("10.0.0.7", "socks://192.0.2.1:80");
    socks->flags = CF_SERVER_SIDE | CF_SOCKS;
    enterClosing(socks);
    socks->connectedAddr = ipv4Address(addr("192.0.2.1"));
    socks->connectedPort = htons(8080);
    socks->responseHead.contentLength = 1234;

    Connection* peer = f.upstreamRecord("10.0.0.8", "http://secret.example/");
    peer->flags = CF_SERVER_SIDE;
    enterServingFromCache(peer);
    peer->peerFlags = PF_FROM_PEER;

    Connection* asking = f.record("127.0.0.1");
    ASSERT_EQ(dispatchInternalCommand(asking, "/stats"), 1);
    std::vector<std::string> got = lines(output(*asking).substr(64));
    EXPECT_EQ(got[2], "Anon Proxy,0,ok,-3");
    ASSERT_EQ(got.size(), 3u + 24u + 5u);

    const struct {
        const char* number;
        const char* state;
        const char* address;
        const char* in;
        const char* length;
        const char* out;
        const char* exchanges;
        const char* kind;
        const char* url;
    } expected[] = {
        {"0", "", "127.0.0.1:0", "0", "-1", "0", "0", "user", "http://marrowfen/x"},
        {"1", "cache", "0.0.0.0:0", "0", "-1", "0", "0", "web", ""},
        {"2", "close", "192.0.2.1:8080", "0", "1234", "0", "0", "socks", "socks://192.0.2.1:80"},
        {"3", "connected", "10.0.0.7:5000", "15", "-1", "7", "2", "user", "http://example.org/a?b"},
        {"4", "dns", "0.0.0.0:0", "0", "-1", "0", "0", "web", ""},
    };
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> row = fields(got[27 + static_cast<size_t>(i)]);
        const auto& e = expected[i];
        ASSERT_EQ(row.size(), 11u);
        EXPECT_EQ(row[0], "connection");
        EXPECT_EQ(row[1], e.number);
        EXPECT_EQ(row[2], e.state);
        EXPECT_EQ(row[3], e.address);
        EXPECT_EQ(row[4], e.in);
        EXPECT_EQ(row[5], e.length);
        EXPECT_GE(atol(row[6].c_str()), 0);
        EXPECT_EQ(row[7], e.out);
        EXPECT_EQ(row[8], e.exchanges);
        EXPECT_EQ(row[9], e.kind);
        EXPECT_EQ(row[10], e.url);
    }
}

}  // namespace

namespace {

// The report lists fresh, usable members newest first and stops at the first
// registration older than the freshness limit on the home base's clock.
TEST(WriteStatisticsTest, PeersNewestFirstDownToTheFirstStaleOne) {
    Fixture f;
    PeerNet& net = f.server->peerNet;
    initPeerNet(net, *f.server);  // as the server record is built: a recursive lock
    net.anonProxy = 1;
    net.clockDelta = 100;  // the local clock runs ahead: the limit moves back
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // This comes to now - 1210. The entry registered at limit + 60 = now - 1150 passes, but
    // without the 100 seconds of clock delta the limit would be now - 1110 and the entry would be
    // stale.
    const uint32_t limit = now - 3 * 360 - 100 - 30;
    auto member = [](const char* address, int port, uint32_t registered, uint8_t fails) {
        PeerEntry e{};
        e.addr = addr(address);
        e.port = htons(static_cast<uint16_t>(port));
        e.fails = fails;
        e.key = htonl(0x1234);
        e.time = registered;
        return e;
    };
    // New members are at the end, and the report walks from there towards the front. It lists .8,
    // skips .9 for its three failures and .1 as the local host, lists .7 and stops at .6. The
    // entry for .5 is fresh but never reached, so a walk that merely skipped stale entries would
    // fail here.
    std::vector<PeerEntry> peers = {
        member("127.0.0.5", 9005, now, 0),          // behind the stale one: not reached
        member("127.0.0.6", 9006, limit - 100, 0),  // stale: the walk ends here
        member("127.0.0.7", 9007, limit + 60, 0),   // fresh only thanks to the clock delta
        member("127.0.0.1", 9001, now, 0),          // the local host is never a peer
        member("127.0.0.9", 9009, now, 3),          // failed too often
        member("127.0.0.8", 9008, now, 2),
    };
    memcpy(net.peers, peers.data(), sizeof(PeerEntry) * peers.size());
    net.peerCount = static_cast<int32_t>(peers.size());

    Connection* asking = f.record("127.0.0.1");
    ASSERT_EQ(dispatchInternalCommand(asking, "/stats"), 1);
    std::vector<std::string> listed;
    for (const std::string& line : lines(output(*asking))) {
        // The address prefix picks the member lines and leaves out the status line, where "0"
        // follows the label.
        if (line.rfind("Anon Proxy,127.", 0) == 0) listed.push_back(line);
    }
    char newest[64], older[64];
    // The last two fields are the failure count and the registration time as eight hex digits; two
    // failures are still acceptable.
    snprintf(newest, sizeof newest, "Anon Proxy,127.0.0.8:9008,2,%08lx", static_cast<unsigned long>(now));
    snprintf(older, sizeof older, "Anon Proxy,127.0.0.7:9007,0,%08lx", static_cast<unsigned long>(limit + 60));
    EXPECT_EQ(listed, (std::vector<std::string>{newest, older}));
    freePeerNet(net);
    pthread_mutex_destroy(&net.lock);
}

}  // namespace

}  // namespace marrowfen
