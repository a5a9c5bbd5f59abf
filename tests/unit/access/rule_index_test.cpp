/*
 * Decides generated requests twice, once through the server's rule index and once by a plain walk
 * over the rules, and demands the same rule, the same authFailed and the same log messages. Rule
 * lists are written as a config block and loaded by readConfig, which has to happen before a walk
 * or an evaluation can use them. Two more tests fix which rule numbers the indexed walk visits for
 * chosen hosts, and that a rule added after the read drops the index.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <random>
#include <string>
#include <vector>

#include "access/config.h"
#include "access/rule_eval.h"
#include "access/rule_index.h"
#include "access_fixture.h"
#include "http/access_answer.h"

namespace marrowfen {

namespace {

// Hosts and values from a tiny alphabet, so that suffixes (with and without a
// dot in front) meet often.
const char* const kLabels[] = {"a", "b", "ab", "ba", "xa", "shop-a", "hop-a"};

// Joins one to three labels with dots. The result is not empty, which randomHostValue needs for
// its modulo by the size.
std::string randomHost(std::mt19937& rng) {
    std::string host;
    int parts = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < parts; i++) {
        if (i) host += '.';
        host += kLabels[rng() % std::size(kLabels)];
    }
    return host;
}

// A Host value: mostly a suffix of some host, sometimes a whole host or empty.
std::string randomHostValue(std::mt19937& rng) {
    std::string host = randomHost(rng);
    // One draw in six gives an empty value and one the whole host. The rest cut at a random
    // position below the size, so at least one character stays and the cut may fall inside a
    // label: "shop-a" cut at 3 leaves "p-a".
    switch (rng() % 6) {
    case 0:
        return "";
    case 1:
        return host;
    default:
        return host.substr(rng() % host.size());
    }
}

// Log lines without their time prefix.
std::string messages(const std::string& log) {
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        // Cuts up to the first colon of the line. A line without one finds a colon of a later
        // line, or npos, both not below end, and is kept whole. The count end + 1 takes the
        // newline along; for a last line without a newline substr clamps it.
        size_t colon = log.find(':', start);
        out += log.substr(colon < end ? colon + 1 : start, end + 1 - (colon < end ? colon + 1 : start));
        start = end + 1;
    }
    return out;
}

// Nothing is escaped, so the text itself must not hold a single quote.
std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

std::string randomCondition(std::mt19937& rng, const std::vector<std::string>& labelNames) {
    const char* op = rng() % 5 == 0 ? "is not" : "is";
    // Numbers 9 to 13 fall to the default, so Host conditions are the commonest kind.
    switch (rng() % 14) {
    case 0:
        return "('Url Path' '" + std::string(op) + "' '/" + kLabels[rng() % 3] + "/')";
    case 1:
        return "('Url' '" + std::string(op) + "' '" + kLabels[rng() % std::size(kLabels)] + "')";
    case 2:
        return "('User IP' '" + std::string(op) + "' '10.0.0.0/" + std::to_string(8 + rng() % 24) + "')";
    case 3:
        return "('Port' '" + std::string(op) + "' '" + (rng() % 2 ? "80" : "443") + "')";
    case 4:
        // The check also keeps the modulo from dividing by zero while no label has been set yet.
        if (!labelNames.empty()) {
            return "('Label' '" + std::string(op) + "' " + inQuotes(labelNames[rng() % labelNames.size()]) + ")";
        }
        return "('Label' 'is' 'none')";
    case 5:
        return "('Dest IP' 'is' '10.0.0.1')";  // logs at every test
    case 6:
        return "('Url Regex' '" + std::string(op) + "' 'a[.]b')";
    case 7:
        return "('Host' 'is')";  // no value: never holds
    case 8:
        return "('Host' 'maybe' " + inQuotes(randomHostValue(rng)) + ")";  // unknown operator counts as is
    default:
        return "('Host' '" + std::string(op) + "' " + inQuotes(randomHostValue(rng)) + ")";
    }
}

// A rule list in the reader's layout, with the mix a real file may hold.
std::string randomRules(std::mt19937& rng) {
    std::string block;
    std::vector<std::string> labelNames;
    int count = 1 + static_cast<int>(rng() % 40);
    // A third of the lists consist mostly of plain Host conditions, the kind whose rules the index
    // can leave out for other hosts.
    bool hostHeavy = rng() % 3 == 0;
    for (int i = 0; i < count; i++) {
        std::string rule = "(";
        int conditions = static_cast<int>(rng() % 4);  // zero conditions: never applies
        for (int j = 0; j < conditions; j++) {
            if (hostHeavy && rng() % 4 != 0) {
                rule += "('Host' 'is' " + inQuotes(randomHostValue(rng)) + ")";
            } else {
                rule += randomCondition(rng, labelNames);
            }
        }
        static const char* const kActions[] = {"Block", "Allow", "Admin", "No cache", "Anon",    "Url Redirect",
                                               "And",   "And..", "Label", "Blokc",    "No Proxy"};
        std::string action = kActions[rng() % std::size(kActions)];
        std::string argument = "r" + std::to_string(i);
        if (action == "Label") {
            argument = "L" + std::to_string(rng() % 4);
            // Added after the rule's own conditions were built, so a Label condition names a label
            // of an earlier rule. With only L0 to L3 to draw from, several rules may set the same
            // label.
            labelNames.push_back(argument);
        }
        rule += " " + inQuotes(action) + " " + inQuotes(argument) + ")";
        block += rule;
    }
    return block;
}

class RuleIndexTest : public ::testing::Test {
protected:
    TestServer server;

    void rules(const std::string& block) {
        server.write("config.php", "'access' (" + block + ")");
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(readConfig(*server), 1);
    }

    std::unique_ptr<TestClient> client(const std::string& host, const std::string& path, const char* from,
                                       int32_t port) {
        std::string url = "http://" + host + path;
        auto c = std::make_unique<TestClient>(server.s, url.c_str(), "http", host.c_str(), port, path.c_str());
        in_addr a;
        inet_pton(AF_INET, from, &a);
        c->c.remoteAddr = ipv4Address(a.s_addr);
        return c;
    }

    std::vector<int32_t> walked(const std::string& host) {
        RuleWalk walk;
        startRuleWalk(*server, host, &walk);
        std::vector<int32_t> seen;
        // Starting from -1 lets rule 0 be the first hit. A result of ruleCount or more ends the
        // walk.
        for (int32_t i = nextRule(walk, -1, server->ruleCount); i < server->ruleCount;
             i = nextRule(walk, i, server->ruleCount)) {
            seen.push_back(i);
        }
        return seen;
    }
};

TEST_F(RuleIndexTest, IndexedAndPlainWalksDecideAlike) {
    // The fixed seed repeats the same random sequence on every run, so a failing list can be
    // reproduced.
    std::mt19937 rng(20261220);
    const int32_t masks[] = {ACT_NO_CACHE, kMaskDecide, ACT_ANON, kMaskInternalCommand, ACT_NO_PROXY, -1};
    const char* const clients[] = {"10.1.2.3", "192.168.1.5", "10.200.0.1"};
    int decided = 0;
    for (int list = 0; list < 300; list++) {
        std::string block = randomRules(rng);
        rules(block);
        // Without an index the comparison below would say nothing about the indexed walk.
        ASSERT_NE(server->ruleIndex, nullptr);
        for (int r = 0; r < 40; r++) {
            std::string host = randomHost(rng);
            std::string path = std::string("/") + kLabels[rng() % 3] + "/x";
            auto c = client(host, path, clients[rng() % 3], rng() % 2 ? 443 : 0);
            for (int32_t mask : masks) {
                server.clearLog();
                RuleEvaluation indexed, plain;
                AccessRule* a = evaluateRules(c->get(), &indexed, mask);
                std::string indexedLog = messages(server.log());
                server.clearLog();
                AccessRule* b = evaluateRulesUnindexed(c->get(), &plain, mask);
                // Comparing pointers is enough, as both evaluations pick from the same server's
                // rules.
                ASSERT_EQ(a, b) << "rules " << block << "\nhost " << host << " path " << path << " mask " << mask;
                ASSERT_EQ(indexed.authFailed, plain.authFailed);
                // Conditions with side effects (here, messages) are tested alike.
                ASSERT_EQ(indexedLog, messages(server.log())) << block;
                decided += a != nullptr;
            }
        }
    }
    // The generated lists must decide often enough to mean something.
    EXPECT_GT(decided, 10000);
}

TEST_F(RuleIndexTest, WalkLooksOnlyAtRulesThatCanApply) {
    std::string block;
    for (int i = 0; i < 1000; i++) block += "(('Host' 'is' 'n" + std::to_string(i) + ".invalid') 'Block' '')";
    block += "(('Host' 'is not' 'shop.example') 'Allow' '')";                   // 1000: "is not"
    block += "(('Host' 'is' 'x.example') ('Url Path' 'is' '/p/') 'Block' '')";  // 1001: mixed types
    block += "(('Host' 'is' 'n7.invalid') 'And' '')";                           // 1002: And rule
    block += "(('Host' 'is' 'p-a') 'Block' '')";                                // 1003: no dot boundary
    block += "(('Host' 'is' 'n7.invalid') 'Blokc' '')";                         // 1004: never takes part
    block += "(('Host' 'is' '') ('Host' 'is' 'shop-a') 'Label' 'L')";           // 1005: empty value
    rules(block);
    // These are visited whatever the host is, since a Host lookup alone cannot rule them out.
    const std::vector<int32_t> always = {1000, 1001, 1002};
    std::vector<int32_t> expected = always;
    expected.push_back(1005);
    EXPECT_EQ(walked("elsewhere.example"), expected);
    expected = {7, 1000, 1001, 1002, 1005};
    EXPECT_EQ(walked("n7.invalid"), expected);
    // The value matches as a bare suffix: "xn7.invalid" ends in "n7.invalid" without a dot in
    // front, and rule 7 is still visited.
    EXPECT_EQ(walked("xn7.invalid"), expected);
    expected = {1000, 1001, 1002, 1003, 1005};
    EXPECT_EQ(walked("shop-a"), expected);
    // The hits of one host must not leak into the next request's walk.
    expected = {1000, 1001, 1002, 1005};
    EXPECT_EQ(walked("other"), expected);
}

TEST_F(RuleIndexTest, ChangedRulesFallBackToThePlainWalk) {
    rules("(('Host' 'is' 'a.example') 'Block' '')");
    ASSERT_NE(server->ruleIndex, nullptr);
    // A rule added by hand after the read is seen: the stale index is gone.
    AccessRule* rule = addRule(*server);
    feedConditionToken(addCondition(rule), "Host", *server);
    // The new condition is the rule's first, so it is reached as conditions[0]. Tokens go in file
    // order: type, operator and value for the condition, then action and argument for the rule.
    feedConditionToken(&rule->conditions[0], "is", *server);
    feedConditionToken(&rule->conditions[0], "b.example", *server);
    feedRuleToken(rule, "Allow", *server);
    feedRuleToken(rule, "", *server);
    EXPECT_EQ(server->ruleIndex, nullptr);
    auto c = client("b.example", "/", "10.0.0.1", 0);
    // The rule read from the file blocks only a.example, so this answer can come only from the
    // added rule.
    EXPECT_EQ(checkAccess(c->get()), ACCESS_ALLOWED);
}

}  // namespace

}  // namespace marrowfen
