/*
 * Loads small rule sets through readConfig and checks what the rule engine makes of a request.
 * Three levels are tested: conditionHolds for one condition, findMatchingRule for the deciding
 * rule under an action mask, and checkAccess for the final answer and the bytes it writes to the
 * client. The fixture builds a request from host, path and client address, and a single condition
 * by feeding it an operator and a value as tokens. Tests that depend on the clock or the ARP table
 * set the time or the table themselves.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "access/config.h"
#include "access/rule_eval.h"
#include "access_fixture.h"
#include "http/access_answer.h"
#include "scoped_time_zone.h"

namespace marrowfen {

namespace {

uint32_t netAddr(const char* dotted) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

std::string output(Connection* c) { return std::string(c->out.data + c->out.start, c->out.end - c->out.start); }

class RuleEval : public ::testing::Test {
protected:
    TestServer server;

    void rules(const std::string& block) {
        server.write("config.php", "'access' (" + block + ")");
        ASSERT_EQ(readConfig(*server), 1);
    }

    // A client asking for http://host/path.
    std::unique_ptr<TestClient> client(const char* host, const char* path = "/", const char* from = "192.168.1.5") {
        std::string url = std::string("http://") + host + path;
        // Port 0 stands for a URL that names no port; requestPort then takes it from the scheme.
        auto c = std::make_unique<TestClient>(server.s, url.c_str(), "http", host, 0, path);
        c->c.remoteAddr = ipv4Address(netAddr(from));
        return c;
    }

    int ruleIndex(AccessRule* rule) { return rule ? static_cast<int>(rule - server->rules) : -1; }

    // Tests one condition against a client.
    bool holds(Connection* c, int32_t type, int32_t op, const char* value) {
        RuleCondition condition{};
        condition.type = type;
        // With -1 the condition has no operator yet, so the first token fed is taken as the
        // operator and the second as the value. The type is set directly, which is why no type
        // word is fed.
        condition.op = -1;
        feedConditionToken(&condition, op == OP_IS_NOT ? "is not" : "is", *server);
        feedConditionToken(&condition, value, *server);
        RuleEvaluation context{};
        context.condition = &condition;
        context.connection = c;
        bool result = conditionHolds(&context);
        // The value was allocated while its token was fed, and no rule of the server owns this
        // condition, so it is freed here.
        free(condition.value);
        return result;
    }
};

TEST_F(RuleEval, WithoutRulesNothingDecides) {
    auto c = client("a.example");
    for (int32_t mask : std::vector<int32_t>{ACT_NO_CACHE, kMaskDecide, ACT_ANON, kMaskInternalCommand}) {
        EXPECT_EQ(findMatchingRule(c->get(), mask), nullptr) << mask;
    }
    EXPECT_EQ(checkAccess(c->get()), ACCESS_NO_DECISION);
    EXPECT_EQ(output(c->get()), "");
}

// The mask picks the actions that take part: rule 0 matches the host too, but Allow is not in
// kMaskInternalCommand, so rule 1 is found.
TEST_F(RuleEval, RulesOutsideTheQuestionAreNotAsked) {
    rules("(('Host' 'is' 'a.example') 'Allow' '') (('Host' 'is' 'a.example') 'Admin' '')");
    auto c = client("a.example");
    EXPECT_EQ(ruleIndex(findMatchingRule(c->get(), kMaskInternalCommand)), 1);
    rules("(('Host' 'is' 'b.example') 'Allow' '')");
    EXPECT_EQ(findMatchingRule(c->get(), kMaskInternalCommand), nullptr);
    // An unknown action word or a missing one never takes part.
    rules("(('Host' 'is' 'a.example') 'Blokc' '') (('Host' 'is' 'a.example'))");
    // -1 has all bits set, so an action with any bit of its own would be found here.
    EXPECT_EQ(findMatchingRule(c->get(), -1), nullptr);
}

// The deciding rule is the last of its chain, and a link that fails takes the rest of the chain
// with it. In the last case rule 0 holds, rule 1 fails on /b/x, and rule 2 is passed over although
// the URL contains x; rule 3 then decides. Without the skip, the tail of a failed chain would
// block by itself.
TEST_F(RuleEval, AndChains) {
    struct Case {
        const char* block;
        const char* host;
        const char* path;
        int decidingRule;
    } cases[] = {
        {"(('Url Path' 'is' '/a/') 'And..' '') (('Host' 'is' 'shop-a') 'Block' '')", "shop-a", "/a/x", 1},
        {"(('Url Path' 'is' '/a/') 'And..' '') (('Host' 'is' 'shop-a') 'Block' '')", "shop-a", "/b/", -1},
        {"(('Url Path' 'is' '/a/') 'And..' '') (('Host' 'is' 'shop-a') 'Block' '')", "host-b", "/a/", -1},
        // The chain's end is passed over with it; the rule after is still tried.
        {"(('Url Path' 'is' '/a/') 'And' '') (('Host' 'is' 'shop-a') 'Block' '') (('Url' 'is' 'x') 'Block' '')",
         "shop-a", "/b/", -1},
        {"(('Url Path' 'is' '/a/') 'And' '') (('Host' 'is' 'shop-a') 'Block' '') (('Url' 'is' 'x') 'Block' '')",
         "shop-a", "/b/x", 2},
        // Longer chains need every link.
        {"(('Host' 'is' 'shop-a') 'And' '') (('Url Path' 'is' '/a/') 'And' '') (('Url' 'is' 'x') 'Block' '')", "shop-a",
         "/a/x", 2},
        {"(('Host' 'is' 'shop-a') 'And' '') (('Url Path' 'is' '/a/') 'And' '') (('Url' 'is' 'x') 'Block' '')"
         " (('Host' 'is' 'shop-a') 'Allow' '')",
         "shop-a", "/b/x", 3},
    };
    for (const Case& c : cases) {
        rules(c.block);
        auto request = client(c.host, c.path);
        EXPECT_EQ(ruleIndex(findMatchingRule(request->get(), kMaskDecide)), c.decidingRule)
            << c.block << " " << c.host << c.path;
    }
}

// A Label rule sets its mark and the search goes on, so order matters: the label has to be set
// above the rule that tests it. The URLs here all contain /, so the last rule blocks whatever got
// past the others.
TEST_F(RuleEval, LabelsMarkForLaterRulesOfTheSamePass) {
    struct Case {
        const char* block;
        const char* from;
        int32_t answer;
    } cases[] = {
        {"(('User IP' 'is' '10.0.0.0/8') 'Label' 'staff') (('Label' 'is' 'staff') 'Allow' '') (('Url' 'is' '/') "
         "'Block' '')",
         "10.1.2.3", ACCESS_ALLOWED},
        {"(('User IP' 'is' '10.0.0.0/8') 'Label' 'staff') (('Label' 'is' 'staff') 'Allow' '') (('Url' 'is' '/') "
         "'Block' '')",
         "192.168.1.5", ACCESS_ANSWERED},
        // Tested before it is set: the label is not there yet.
        {"(('Label' 'is' 'staff') 'Allow' '') (('User IP' 'is' '10.0.0.0/8') 'Label' 'staff') (('Url' 'is' '/') "
         "'Block' '')",
         "10.1.2.3", ACCESS_ANSWERED},
    };
    for (const Case& c : cases) {
        rules(c.block);
        auto request = client("a.example", "/", c.from);
        EXPECT_EQ(checkAccess(request->get()), c.answer) << c.block << " from " << c.from;
        // Labels never carry over to the next request.
        auto other = client("a.example", "/", "192.168.1.5");
        EXPECT_EQ(checkAccess(other->get()), ACCESS_ANSWERED);
    }
}

TEST_F(RuleEval, AnyConditionOfARuleIsEnough) {
    rules("(('Host' 'is' 'host-a') ('Host' 'is' 'host-b') 'Block' '')");
    for (const char* host : {"host-a", "host-b"}) {
        auto c = client(host);
        EXPECT_EQ(ruleIndex(findMatchingRule(c->get(), kMaskDecide)), 0) << host;
    }
    auto c = client("host-c");
    EXPECT_EQ(findMatchingRule(c->get(), kMaskDecide), nullptr);
}

// Host compares the end of the name, Url looks for the value anywhere in the URL, and Url Path
// sees the path alone. Host and Url respect case. The regex ignores case and is matched against
// the whole URL, so ^/cart fails because the URL begins with http.
TEST_F(RuleEval, TextConditions) {
    auto c = client("shop-a", "/cart/item?id=7");
    struct Case {
        int32_t type;
        const char* value;
        bool holds;
    } cases[] = {
        {COND_HOST, "hop-a", true},  // no dot required before the suffix
        {COND_HOST, "shop-a", true},
        {COND_HOST, "", true},
        {COND_HOST, "Shop-a", false},
        {COND_HOST, "xshop-a", false},
        {COND_HOST, "shop", false},
        {COND_URL, "http://shop-a/cart", true},
        {COND_URL, "item?id", true},
        {COND_URL, "CART", false},
        {COND_URL_PATH, "/cart/", true},
        {COND_URL_PATH, "shop-a", false},
        {COND_URL_REGEX, "^HTTP://[a-z-]+/CART", true},  // case-insensitive
        {COND_URL_REGEX, "^/cart", false},
        {COND_URL_REGEX, "(cart", false},  // does not compile
    };
    for (const Case& t : cases) {
        EXPECT_EQ(holds(c->get(), t.type, OP_IS, t.value), t.holds) << t.type << " " << t.value;
        // 'is not' is the plain opposite even for a pattern that does not compile, so such a
        // condition holds for any URL.
        EXPECT_EQ(holds(c->get(), t.type, OP_IS_NOT, t.value), !t.holds) << t.type << " not " << t.value;
    }
}

// A missing value is not turned round by 'is not'; otherwise this unfinished rule would block any
// host.
TEST_F(RuleEval, ConditionWithoutValueNeverHolds) {
    rules("(('Host' 'is not') 'Block' '')");
    auto c = client("a.example");
    EXPECT_EQ(findMatchingRule(c->get(), kMaskDecide), nullptr);
}

TEST_F(RuleEval, UserIpRanges) {
    struct Case {
        const char* value;
        const char* from;
        bool holds;
    } cases[] = {
        {"10.0.0.0/8", "10.255.255.255", true}, {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/16", "10.2.2.2", true},      {"10.1.2.3/16", "10.1.2.2", false},
        {"192.168.1.5", "192.168.1.5", true},   {"192.168.1.5", "192.168.1.6", false},
        {"0.0.0.0/0", "255.255.255.255", true}, {"bogus", "0.0.0.0", false},
    };
    for (const Case& t : cases) {
        auto c = client("a.example", "/", t.from);
        EXPECT_EQ(holds(c->get(), COND_USER_IP, OP_IS, t.value), t.holds) << t.value << " " << t.from;
    }
}

// The condition counts as not matching even for a range that covers all addresses, so 'is not'
// holds. The message is logged at each test, hence 2.
TEST_F(RuleEval, DestIpIsNeverTested) {
    auto c = client("a.example");
    EXPECT_FALSE(holds(c->get(), COND_DEST_IP, OP_IS, "0.0.0.0/0"));
    EXPECT_TRUE(holds(c->get(), COND_DEST_IP, OP_IS_NOT, "0.0.0.0/0"));
    EXPECT_EQ(server.count("Condition type 3 cannot be tested\n"), 2);
}

// A port given in the URL wins, as 8080 does over the 80 of http. With 0 it comes from the scheme,
// whose letters may be of either case.
TEST_F(RuleEval, Ports) {
    struct Case {
        const char* scheme;
        int32_t port;
        const char* value;
        bool holds;
    } cases[] = {
        {"https", 0, "443", true},
        {"HTTPS", 0, "443", true},
        {"http", 0, "80", true},
        {"", 443, "443", true},  // CONNECT
        {"http", 8080, "8000-9000", true},
        {"http", 0, "8000-9000", false},
        {"http", 9001, "8000-9000", false},
    };
    for (const Case& t : cases) {
        auto c = client("a.example");
        c->c.urlParts.scheme = t.scheme;
        c->c.urlParts.port = t.port;
        EXPECT_EQ(holds(c->get(), COND_PORT, OP_IS, t.value), t.holds) << t.scheme << " " << t.port;
    }
    // requestPort also stores the port it worked out in the parts it was given.
    UrlParts https;
    https.scheme = "https";
    EXPECT_EQ(requestPort(&https), 443);
    EXPECT_EQ(https.port, 443);
}

class ClockRules : public RuleEval {
protected:
    // Rules use local time; fixing the zone to UTC keeps the hours below the same on any machine.
    ScopedTimeZone utc{"UTC"};

    // Sunday 4 January 1970 in UTC, plus the given hours and minutes.
    std::unique_ptr<TestClient> clientAt(int dayOffset, int hour, int minute) {
        auto c = client("a.example");
        // 1 January 1970 was a Thursday, so three days on is Sunday. Offset 1 at 12:00 gives 4 *
        // 86400 + 43200 = 388800, Monday noon. The conditions take the time from lastActive, not
        // from the system clock.
        c->c.lastActive = (3 + dayOffset) * 86400 + hour * 3600 + minute * 60;
        return c;
    }
};

// The start is part of the window and the end is not. A start later than the end runs over
// midnight: 23:59 and 5:59 are inside 22:00-06:00, 6:00 is outside. A single hour lasts until the
// next one, and equal ends make an empty window.
TEST_F(ClockRules, TimeWindows) {
    struct Case {
        const char* value;
        int hour, minute;
        bool holds;
    } cases[] = {
        {"22:00-06:00", 23, 59, true},
        {"22:00-06:00", 5, 59, true},
        {"22:00-06:00", 6, 0, false},
        {"22:00-06:00", 21, 59, false},
        {"22:00-06:00", 22, 0, true},
        {"9:30-17", 9, 29, false},
        {"9:30-17", 9, 30, true},
        {"9:30-17", 16, 59, true},
        {"9:30-17", 17, 0, false},
        {"8", 8, 59, true},
        {"8", 9, 0, false},
        {"12-12", 12, 0, false},
    };
    for (const Case& t : cases) {
        auto c = clientAt(0, t.hour, t.minute);
        EXPECT_EQ(holds(c->get(), COND_TIME, OP_IS, t.value), t.holds)
            << t.value << " at " << t.hour << ":" << t.minute;
    }
}

TEST_F(ClockRules, LocalTimeIsTakenOncePerExchange) {
    auto c = clientAt(0, 23, 0);
    EXPECT_TRUE(holds(c->get(), COND_TIME, OP_IS, "22-6"));
    // 23:00 plus eight hours is 7:00, outside 22-6, so the result below shows that the stored time
    // is used until CF_LOCALTIME is cleared.
    c->c.lastActive += 8 * 3600;  // same exchange, later tests see the same instant
    EXPECT_TRUE(holds(c->get(), COND_TIME, OP_IS, "22-6"));
    c->c.flags &= ~CF_LOCALTIME;  // the exchange ended
    EXPECT_FALSE(holds(c->get(), COND_TIME, OP_IS, "22-6"));
}

// Offset 0 is Sunday and 6 is Saturday. Names may be shortened and in either case; a name that is
// no day does not match, so 'is not' holds for it.
TEST_F(ClockRules, Weekdays) {
    struct Case {
        int dayOffset;
        const char* value;
        int32_t op;
        bool holds;
    } cases[] = {
        {0, "Sunday", OP_IS, true},   {0, "mon", OP_IS, false},  {1, "MONDAY", OP_IS, true},   {6, "sat", OP_IS, true},
        {6, "sat", OP_IS_NOT, false}, {0, "nope", OP_IS, false}, {0, "nope", OP_IS_NOT, true},
    };
    for (const Case& t : cases) {
        auto c = clientAt(t.dayOffset, 12, 0);
        EXPECT_EQ(holds(c->get(), COND_DAY_OF_WEEK, t.op, t.value), t.holds) << t.value << " day " << t.dayOffset;
    }
}

TEST_F(RuleEval, MacAddressesFromTheArpTable) {
    // The heading is not an entry, fields may be separated by blanks or tabs, and the line of over
    // 2000 characters still makes just one entry: three in all.
    server.write("arp",
                 "IP address       HW type     Flags       HW address            Mask     Device\n"
                 "192.168.1.5      0x1         0x2         00:11:22:aa:bb:cc     *        eth0\n"
                 "192.168.1.9\t0x1\t0x2\t00:11:22:dd:ee:ff\t*\teth0\n"
                 "192.168.1.7 0x1 0x2 " +
                     std::string(2000, 'f') + " * eth0\n");
    std::string arp = (server.dir / "arp").string();
    ASSERT_EQ(refreshArpTableFrom(*server, arp.c_str(), 1000), 1);
    EXPECT_EQ(server->arpNextRefresh, 1300);
    // The rest of the overlong line is not an entry of its own.
    EXPECT_EQ(server->arpTable.count, 3);

    auto five = client("a.example", "/", "192.168.1.5");
    auto nine = client("a.example", "/", "192.168.1.9");
    server->arpNextRefresh = INT32_MAX;  // keep the fixture's table in force
    EXPECT_TRUE(holds(five->get(), COND_MAC_ADDRESS, OP_IS, "00:11:22:aa:bb:cc"));
    // Letters are compared with their case, so the value has to be written as the table has it.
    EXPECT_FALSE(holds(five->get(), COND_MAC_ADDRESS, OP_IS, "00:11:22:AA:BB:CC"));
    EXPECT_TRUE(holds(nine->get(), COND_MAC_ADDRESS, OP_IS, "00:11:22:dd:ee:ff"));
    EXPECT_TRUE(holds(nine->get(), COND_MAC_ADDRESS, OP_IS_NOT, "00:11:22:aa:bb:cc"));
}

TEST_F(RuleEval, ArpTableIsReadAtMostEveryFiveMinutes) {
    std::string arp = (server.dir / "arp").string();
    const std::string heading = "IP address HW type Flags HW address Mask Device\n";
    server.write("arp", heading + "10.0.0.1 0x1 0x2 aa:aa:aa:aa:aa:aa * eth0\n");
    ASSERT_EQ(refreshArpTableFrom(*server, arp.c_str(), 1000), 1);
    server.write("arp", heading + "10.0.0.1 0x1 0x2 bb:bb:bb:bb:bb:bb * eth0\n");
    ASSERT_EQ(refreshArpTableFrom(*server, arp.c_str(), 1299), 1);
    EXPECT_STREQ(tableFind(&server->arpTable, "10.0.0.1")->value, "aa:aa:aa:aa:aa:aa");
    ASSERT_EQ(refreshArpTableFrom(*server, arp.c_str(), 1300), 1);
    EXPECT_STREQ(tableFind(&server->arpTable, "10.0.0.1")->value, "bb:bb:bb:bb:bb:bb");

    // Gone: reported, the table is empty until a later refresh works.
    EXPECT_EQ(refreshArpTableFrom(*server, "no-such-arp", 1600), 0);
    EXPECT_EQ(server.count("cannot open arp cache: "), 1);
    // The old entries are dropped rather than kept, so after a failed refresh 'is' fails and 'is
    // not' holds for any MAC address.
    EXPECT_EQ(server->arpTable.count, 0);
    auto c = client("a.example", "/", "10.0.0.1");
    EXPECT_FALSE(holds(c->get(), COND_MAC_ADDRESS, OP_IS, "bb:bb:bb:bb:bb:bb"));
    EXPECT_TRUE(holds(c->get(), COND_MAC_ADDRESS, OP_IS_NOT, "bb:bb:bb:bb:bb:bb"));
}

// ACCESS_ANSWERED means the response is already in the client's output, as for Block and Url
// Redirect; the other two answers write nothing. An empty Block argument leaves the standard
// heading in place of a text.
TEST_F(RuleEval, CheckAccessAnswers) {
    rules(
        "(('Host' 'is' 'moved.example') 'Url Redirect' 'http://elsewhere.example/')"
        "(('Host' 'is' 'text.example') 'Block' 'Not during work hours')"
        "(('Host' 'is' 'plain.example') 'Block' '')"
        "(('Host' 'is' 'ok.example') 'Allow' '')");
    struct Case {
        const char* host;
        int32_t answer;
        std::vector<std::string> inOutput;
    } cases[] = {
        {"ok.example", ACCESS_ALLOWED, {}},
        {"other.example", ACCESS_NO_DECISION, {}},
        {"text.example", ACCESS_ANSWERED, {"HTTP/1.0 403 Access blocked\r\n", "Not during work hours"}},
        {"plain.example", ACCESS_ANSWERED, {"HTTP/1.0 403 Access blocked\r\n", "Access blocked</h2>"}},
    };
    for (const Case& t : cases) {
        auto c = client(t.host);
        EXPECT_EQ(checkAccess(c->get()), t.answer) << t.host;
        std::string out = output(c->get());
        if (t.inOutput.empty()) {
            EXPECT_EQ(out, "") << t.host;
        }
        for (const std::string& part : t.inOutput) EXPECT_NE(out.find(part), std::string::npos) << t.host << out;
    }
    auto moved = client("moved.example");
    EXPECT_EQ(checkAccess(moved->get()), ACCESS_ANSWERED);
    EXPECT_EQ(output(moved->get()), "HTTP/1.0 301\r\nLocation: http://elsewhere.example/\r\nConnection: close\r\n\r\n");
}

// No cache does not decide the request: it sets a flag on the partner connection and the search
// for a decision goes on, so the answer stays ACCESS_NO_DECISION.
TEST_F(RuleEval, NoCacheMarksTheUpstreamSideOnly) {
    rules("(('Host' 'is' 'live.example') 'No cache' '')");
    auto c = client("live.example");
    UpstreamConnection upstream{};
    c->c.partner = &upstream;
    EXPECT_EQ(checkAccess(c->get()), ACCESS_NO_DECISION);
    EXPECT_TRUE(upstream.flags & CF_NO_WRITE);
    EXPECT_EQ(output(c->get()), "");
    auto other = client("other.example");
    UpstreamConnection otherUpstream{};
    other->c.partner = &otherUpstream;
    checkAccess(other->get());
    EXPECT_FALSE(otherUpstream.flags & CF_NO_WRITE);
    // Without a partner there is nothing to mark.
    auto alone = client("live.example");
    EXPECT_EQ(checkAccess(alone->get()), ACCESS_NO_DECISION);
}

// Both rules match the host. With anonProxy at 1, a request flagged PF_FROM_PEER still gets its
// upstream side marked by the No cache rule, but is then allowed without the Block rule being
// applied. With anonProxy at 0 the flag has no such effect and the same request is blocked.
TEST_F(RuleEval, PeerTrafficSkipsTheBlockPassOnlyWhileTheNetworkIsOn) {
    rules("(('Host' 'is' 'a.example') 'No cache' '') (('Host' 'is' 'a.example') 'Block' '')");
    auto c = client("a.example");
    UpstreamConnection upstream{};
    c->c.partner = &upstream;
    c->c.peerFlags |= PF_FROM_PEER;
    server->peerNet.anonProxy = 1;
    EXPECT_EQ(checkAccess(c->get()), ACCESS_ALLOWED);
    EXPECT_TRUE(upstream.flags & CF_NO_WRITE);
    server->peerNet.anonProxy = 0;
    EXPECT_EQ(checkAccess(c->get()), ACCESS_ANSWERED);
}

}  // namespace

}  // namespace marrowfen
