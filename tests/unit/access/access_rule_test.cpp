/*
 * Checks how the words and values of access rules turn into parsed conditions and actions, first
 * one value at a time and then as whole access blocks. The value tests fill a condition through
 * prepared(), compare its parsed form with a table and look at what was logged. The RuleBlock
 * tests write a config.php into the private working directory, let readConfig() build the rules
 * from it and inspect the rule array on the server record. Results and log text are checked
 * together because many bad values are reported and still leave a result behind. Where messages
 * are counted in a table, the log is emptied before each case so that one case cannot answer for
 * another.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

#include "access/config.h"
#include "access_fixture.h"
#include "unit/support/observed.h"

namespace marrowfen {

namespace {

IpAddress ip(const char* text) { return unit_support::ipOf(text); }

// Type and operator are set beforehand, so the single token fed is taken as the value and parsed
// for that type. A condition whose type and operator are still -1 takes its token as the type
// instead, as the end of OtherValues shows. The caller must hand the result to release().
RuleCondition prepared(ServerState& server, int32_t type, const char* value) {
    RuleCondition c{};
    c.type = type;
    c.op = OP_IS;
    feedConditionToken(&c, value, server);
    return c;
}

// Only the value string is held by a plain pointer. The compiled pattern sits in a smart pointer
// and goes with the condition itself, so it must not be freed here.
void release(RuleCondition& c) { free(c.value); }

// Words are matched whole and with their case: "block" and "Block " with a trailing space both
// give 0, the code for an unknown word. "And" and "And.." are two spellings of one action.
TEST(RuleWords, ActionsTypesAndOperators) {
    struct Word {
        const char* word;
        int32_t code;
    };
    for (Word w : std::vector<Word>{{"Block", ACT_BLOCK},
                                    {"Allow", ACT_ALLOW},
                                    {"No Proxy", ACT_NO_PROXY},
                                    {"Admin", ACT_ADMIN},
                                    {"No cache", ACT_NO_CACHE},
                                    {"Anon", ACT_ANON},
                                    {"Url Redirect", ACT_REDIRECT},
                                    {"Other Proxy", ACT_OTHER_PROXY},
                                    {"Label", ACT_LABEL},
                                    {"And..", ACT_AND},
                                    {"And", ACT_AND},
                                    {"and", 0},
                                    {"block", 0},
                                    {"Block ", 0},
                                    {"", 0}}) {
        EXPECT_EQ(actionFromName(w.word), w.code) << w.word;
    }
    // The codes are written as plain numbers, not as the COND_ names, so renumbering the constants
    // fails here. The listed codes jump from 11 to 13; a new type must not shift the existing
    // ones.
    for (Word w : std::vector<Word>{{"Host", 1},
                                    {"Url", 2},
                                    {"Dest IP", 3},
                                    {"User IP", 4},
                                    {"Url Path", 5},
                                    {"Mac Address", 6},
                                    {"Time", 7},
                                    {"Day of Week", 8},
                                    {"User Auth", 9},
                                    {"Label", 10},
                                    {"Url Regex", 11},
                                    {"Port", 13},
                                    {"host", 0},
                                    {"", 0}}) {
        EXPECT_EQ(conditionTypeFromName(w.word), w.code) << w.word;
    }
    for (Word w : std::vector<Word>{{"is", 1}, {"is not", 2}, {"Is", 0}, {"isnot", 0}}) {
        EXPECT_EQ(operatorFromName(w.word), w.code) << w.word;
    }
}

TEST(AddressRange, PreparedRanges) {
    TestServer server;
    struct Case {
        const char* value;
        const char* first;
        const char* last;
    } cases[] = {
        {"10.1.0.0/16", "10.1.0.0", "10.1.255.255"},
        {"10.1.0.0/255.255.0.0", "10.1.0.0", "10.1.255.255"},
        {"10.1.2.3/16", "10.1.2.3", "10.2.2.2"},  // the address is not masked
        {"200.0.0.0/1", "200.0.0.0", "255.255.255.255"},
        {"200.0.0.0/128.0.0.0", "200.0.0.0", "255.255.255.255"},
        {"0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
        {"192.168.1.7", "192.168.1.7", "192.168.1.7"},
        {"192.168.1.7/32", "192.168.1.7", "192.168.1.7"},
        // IPv6 prefixes count 128 bits; an IPv4 range stays inside the
        // mapped block, so it never takes in an IPv6 client.
        {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:DB8::5/126", "2001:db8::5", "2001:db8::8"},
        {"fe80::/10", "fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"ffff::1/1", "ffff::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},  // held at the top
        {"::1", "::1", "::1"},
        {"::1/128", "::1", "::1"},
        {"::ffff:10.0.0.0/104", "10.0.0.0", "10.255.255.255"},
    };
    for (const Case& c : cases) {
        RuleCondition cond = prepared(*server, COND_USER_IP, c.value);
        EXPECT_EQ(cond.parsed.range.first, ip(c.first)) << c.value;
        EXPECT_EQ(cond.parsed.range.last, ip(c.last)) << c.value;
        release(cond);
    }
    // The log is not emptied between the cases above, so this one check covers the whole table:
    // none of these values may be reported.
    EXPECT_EQ(server.log(), "");
}

TEST(AddressRange, BadValuesAreReportedAndHoldNoAddress) {
    TestServer server;
    // Far longer than any address in text form; the message must still carry all 300 digits, so a
    // shortened copy would fail the case.
    std::string longAddress(300, '1');
    struct Case {
        std::string value;
        std::string message;
    } cases[] = {
        {"not-an-address", "Invalid ip: not-an-address\n"},
        {"10.0.0", "Invalid ip: 10.0.0\n"},
        {"10.0.0/8", "Invalid ip: 10.0.0\n"},
        {"10.0.0.0/33", "Invalid netmask: 33\n"},
        {"10.0.0.0/-1", "Invalid netmask: -1\n"},
        {"10.0.0.0/255.255.0", "Invalid netmask: 255.255.0\n"},
        {longAddress + "/8", "Invalid ip: " + longAddress + "\n"},
        {"2001:db8::/129", "Invalid netmask: 129\n"},
        {"2001:db8::/255.255.0.0", "Invalid netmask: 255.255.0.0\n"},
        {"fe80::1%eth0", "Invalid ip: fe80::1%eth0\n"},
        {"2001:db8:::1/64", "Invalid ip: 2001:db8:::1\n"},
        {"[::1]", "Invalid ip: [::1]\n"},
    };
    for (const Case& c : cases) {
        server.clearLog();
        RuleCondition cond = prepared(*server, COND_DEST_IP, c.value.c_str());
        EXPECT_GT(cond.parsed.range.first, cond.parsed.range.last) << c.value;
        if (c.message.empty()) {
            EXPECT_EQ(server.log(), "") << c.value;
        } else {
            EXPECT_EQ(server.count(c.message), 1) << c.value;
        }
        release(cond);
    }
}

// Times are minutes since midnight: "9:30-17" gives 9 * 60 + 30 = 570 and 17 * 60 = 1020. A single
// time stands for one hour, so "23:30" ends at 1470, past the 1440 minutes of a day. "22-6" keeps
// its start above its end, neither swapped nor reported, so code that reads the range must expect
// both forms. An hour or minute out of range is logged but still computed: "10:75-11" starts at
// 600 + 75 = 675.
TEST(TimeRange, StartAndEndMinutes) {
    TestServer server;
    struct Case {
        const char* value;
        int16_t start, end;
        const char* message;
    } cases[] = {
        {"9:30-17", 570, 1020, nullptr},
        {"22-6", 1320, 360, nullptr},
        {"8", 480, 540, nullptr},
        {"9-17:30", 540, 1050, nullptr},
        {"23:30", 1410, 1470, nullptr},
        {"25:00", 1500, 1560, "Invalid hour: 25:00"},
        {"10:75-11", 675, 660, "Invalid minute: 10:75-11"},
        {"8-24", 480, 1440, "Invalid hour: 24"},
    };
    for (const Case& c : cases) {
        server.clearLog();
        RuleCondition cond = prepared(*server, COND_TIME, c.value);
        EXPECT_EQ(cond.parsed.minutes.start, c.start) << c.value;
        EXPECT_EQ(cond.parsed.minutes.end, c.end) << c.value;
        if (c.message) {
            EXPECT_EQ(server.count(c.message), 1) << c.value;
        } else {
            EXPECT_EQ(server.log(), "") << c.value;
        }
        release(cond);
    }
}

// One number gives equal bounds, and blanks around the dash are allowed. 40000-65000 lies above
// 32767 and would turn negative in a signed 16-bit field. A reported value still leaves a range:
// "80,443" stops at the comma and keeps 80, "x8" gives 0, and 70000 is held at 65535, where plain
// truncation to 16 bits would give 4464.
TEST(PortRange, LowestAndHighestPorts) {
    TestServer server;
    struct Case {
        const char* value;
        uint16_t low, high;
        const char* message;
        int messages;
    } cases[] = {
        {"80", 80, 80, nullptr, 0},
        {"8000 - 9000", 8000, 9000, nullptr, 0},
        {"40000-65000", 40000, 65000, nullptr, 0},
        {"65535", 65535, 65535, "Invalid minimum port: 65535", 1},
        {"80,443", 80, 80, "Invalid non-number character for port: 80,443", 1},
        {"x8", 0, 0, "Invalid non-number character for port: x8", 1},
        {"1-70000", 1, 65535, "Invalid minimum port: 1-70000", 1},
    };
    for (const Case& c : cases) {
        server.clearLog();
        RuleCondition cond = prepared(*server, COND_PORT, c.value);
        EXPECT_EQ(cond.parsed.ports.low, c.low) << c.value;
        EXPECT_EQ(cond.parsed.ports.high, c.high) << c.value;
        if (c.message) {
            EXPECT_EQ(server.count(c.message), c.messages) << c.value;
        } else {
            EXPECT_EQ(server.log(), "") << c.value;
        }
        release(cond);
    }
}

TEST(OtherValues, WeekdayRegexAndUnknownType) {
    TestServer server;
    RuleCondition day = prepared(*server, COND_DAY_OF_WEEK, "Tuesday");
    EXPECT_EQ(day.parsed.weekday, 2);
    RuleCondition badDay = prepared(*server, COND_DAY_OF_WEEK, "Someday");
    // An unknown name becomes -1, a number that stands for no weekday, and the condition is still
    // built.
    EXPECT_EQ(badDay.parsed.weekday, -1);
    EXPECT_EQ(server.count("Unknown day of week: Someday\n"), 1);
    RuleCondition regex = prepared(*server, COND_URL_REGEX, "^http://[a-z]+\\.example/");
    EXPECT_NE(regex.regex, nullptr);
    RuleCondition badRegex = prepared(*server, COND_URL_REGEX, "a[");
    // A pattern that cannot be compiled leaves the pointer null, so whoever matches a URL has to
    // test it before calling regexec().
    EXPECT_EQ(badRegex.regex, nullptr);
    EXPECT_EQ(server.count("cannot compile regex: a[\n"), 1);
    for (RuleCondition* c : {&day, &badDay, &regex, &badRegex}) release(*c);

    // Patterns the C library would copy into gigabytes are refused before
    // they are compiled; real ones with the same operators still compile.
    struct RegexCase {
        // 1 when the pattern must compile, 0 when it must be refused.
        std::string pattern;
        int ready;
    };
    // Nested bounds multiply: ((a{255}){255}){255} asks for 255 * 255 * 255, over 16 million
    // copies of one letter, although the text is short. Long runs and deep nesting of + and * are
    // refused as well, as "^a***" is, while the two operators in a row of "a+?" pass. The last two
    // patterns hold a brace that opens no bound, one inside a bracket expression and one escaped,
    // so a scan for bounds must skip both.
    const RegexCase regexCases[] = {
        {"^httprl(ctle/" + std::string(61, '+'), 0},
        {"a" + std::string(40, '+'), 0},
        {"((a{255}){255}){255}", 0},
        {"(x{1000}){1000}", 0},
        {"(a{,400}){,400}", 0},
        {"a{1,32767}b{2,}", 0},
        // 2^64 + 1: wrapped round, it would be a bound of 1.
        {"a{18446744073709551617}", 0},
        {"a{1,18446744073709551617}", 0},
        {"((x*|y*)+){1,255}", 0},
        {"(((((((((((x*)+)+)+)+)+)+)+)+)+)+)+", 0},
        {"((x*){64}){64}", 0},
        {"^h******x*******-******:*********+**", 0},
        {"^a***", 0},
        {"^http://([a-z0-9-]+\\.)*example\\.com/.*\\.(jpg|gif|png)$", 1},
        {"^https?://[^/]+/(ads|banner)[0-9]{1,3}/", 1},
        {"x{1,255}y+z*", 1},
        {"^a+?b*?c{2}?", 1},
        {"(abcdefghij){1,255}", 1},
        {"^http://(www\\.)?example\\.(com|org)(/[a-z0-9_-]*){1,8}$", 1},
        {"[[:alpha:]{]+-", 1},
        {"a\\{9999}", 1},
    };
    for (const RegexCase& c : regexCases) {
        server.clearLog();
        RuleCondition cond = prepared(*server, COND_URL_REGEX, c.pattern.c_str());
        EXPECT_EQ(cond.regex != nullptr, c.ready == 1) << c.pattern;
        // Expects exactly one message for a refused pattern (1 - 0) and none for one that compiles
        // (1 - 1).
        EXPECT_EQ(server.count("cannot compile regex: " + c.pattern + "\n"), 1 - c.ready) << c.pattern;
        release(cond);
    }

    RuleCondition unknown{};
    // -1 marks type and operator as not yet read, so the next token is taken as the type. An
    // unknown type turns into 0, which keeps "read but unknown" apart from "still to be read".
    unknown.type = unknown.op = -1;
    feedConditionToken(&unknown, "Referer", *server);
    EXPECT_EQ(unknown.type, 0);
    EXPECT_EQ(server.count("Unknown condition type: Referer\n"), 1);
}

// Builds the rules from the strings of an access block.
class RuleBlock : public ::testing::Test {
protected:
    TestServer server;

    // Writing replaces the whole file, so a test can call this several times on one server.
    // ASSERT_EQ needs a function that returns void and leaves only this one on failure; the
    // calling test goes on.
    void read(const std::string& block) {
        server.write("config.php", "<?php $c = array('access' => array(" + block + "));");
        ASSERT_EQ(readConfig(*server), 1);
    }
    // The index is not checked, so a test has to assert ruleCount or loop up to it first.
    AccessRule& rule(int i) { return server->rules[i]; }
};

// The condition arrays come first, then the action word and its argument one level further out. An
// empty argument is stored as an empty string, not as a null pointer.
TEST_F(RuleBlock, ConditionsThenActionAndArgument) {
    read(
        "array(array('Url Path','is','/ads/'), 'Block', ''),"
        "array(array('Host','is','a'), array('Host','is not','b'), 'Allow', 'x')");
    ASSERT_EQ(server->ruleCount, 2);
    ASSERT_EQ(rule(0).conditionCount(), 1);
    EXPECT_EQ(rule(0).conditions[0].type, COND_URL_PATH);
    EXPECT_EQ(rule(0).conditions[0].op, OP_IS);
    EXPECT_STREQ(rule(0).conditions[0].value, "/ads/");
    EXPECT_EQ(rule(0).action, ACT_BLOCK);
    EXPECT_STREQ(rule(0).argument, "");
    EXPECT_EQ(rule(0).server, server.s);
    ASSERT_EQ(rule(1).conditionCount(), 2);
    EXPECT_EQ(rule(1).conditions[1].op, OP_IS_NOT);
    EXPECT_EQ(rule(1).action, ACT_ALLOW);
    EXPECT_STREQ(rule(1).argument, "x");
}

// The rule array and each condition list grow while they are read: a
// pattern compiled early must still be there, and still match, afterwards.
TEST_F(RuleBlock, CompiledPatternsSurviveTheArraysGrowing) {
    // The backslash passes through two layers: four in this source are two in config.php, and the
    // reader makes them one, so the pattern has an escaped dot. Were both left in, the pattern
    // would ask for a literal backslash and the match below would fail.
    std::string block =
        "array(array('Url Regex','is','^http://a[0-9]\\\\.example/'), array('Url Regex','is','/x$'),"
        " array('Host','is','h'), 'Block', '')";
    for (int i = 0; i < 40; i++) block += ", array(array('Host','is','h" + std::to_string(i) + "'), 'Allow', '')";
    read(block);
    ASSERT_EQ(server->ruleCount, 41);
    ASSERT_EQ(rule(0).conditionCount(), 3);
    // Stops at 2 because the third condition is a Host and has no pattern. The first URL matches
    // both patterns, the second neither, so a pattern that matched everything would also fail.
    for (int j = 0; j < 2; j++) {
        ASSERT_NE(rule(0).conditions[j].regex, nullptr) << j;
        EXPECT_EQ(regexec(rule(0).conditions[j].regex.get(), "http://a7.example/x", 0, nullptr, 0), 0) << j;
        EXPECT_NE(regexec(rule(0).conditions[j].regex.get(), "http://b.example/y", 0, nullptr, 0), 0) << j;
    }
}

// 'Block' is the first string in the block, so its nesting depth becomes the one at which
// conditions are read, and the word is taken as a condition type. The 'Allow' of the next rule
// stands at the same depth and is no longer seen as an action.
TEST_F(RuleBlock, FirstRuleWithoutConditionsFixesTheConditionDepth) {
    read("array('Block', ''), array(array('Host','is','a'), 'Allow', '')");
    EXPECT_EQ(server.count("Unknown condition type: Block\n"), 1);
    // Action words at that depth are condition strings now: no rule allows.
    for (int32_t i = 0; i < server->ruleCount; i++) EXPECT_NE(rule(i).action, ACT_ALLOW);
}

TEST_F(RuleBlock, ConditionWithoutValueTakesTheNextConditionString) {
    read("array(array('Host','is'), 'Block', ''), array(array('www.example', 'Url', 'is', 'b'), 'Allow', '')");
    ASSERT_EQ(server->ruleCount, 2);
    ASSERT_EQ(rule(0).conditionCount(), 1);
    EXPECT_STREQ(rule(0).conditions[0].value, "www.example");
    ASSERT_EQ(rule(1).conditionCount(), 1);
    EXPECT_EQ(rule(1).conditions[0].type, COND_URL);
    EXPECT_STREQ(rule(1).conditions[0].value, "b");
}

// After 'Block' the first rule still waits for its argument. The Url condition is added to it,
// 'Allow' becomes the argument, and the last '' is left to open a second rule as an action word
// that is unknown, hence action 0.
TEST_F(RuleBlock, MissingArgumentAbsorbsTheNextRule) {
    read("array(array('Host','is','a'), 'Block'), array(array('Url','is','b'), 'Allow', '')");
    ASSERT_EQ(server->ruleCount, 2);
    EXPECT_EQ(rule(0).conditionCount(), 2);
    EXPECT_STREQ(rule(0).argument, "Allow");
    EXPECT_EQ(rule(1).action, 0);
    EXPECT_EQ(rule(1).conditionCount(), 0);
}

// Appends to a named string rather than writing "h" + std::to_string(i):
// g++ 12 at -O2 and above warns falsely (-Wrestrict) about that temporary.
std::string numbered(const char* prefix, int i) {
    std::string text(prefix);
    text += std::to_string(i);
    return text;
}

TEST_F(RuleBlock, ManyRulesKeepTheirOrder) {
    std::string block;
    for (int i = 0; i < 300; i++) {
        block += "array(array('Host','is','" + numbered("h", i) + "'), array('Port','is','80'), 'Block', '" +
                 numbered("r", i) + "'),";
    }
    read(block);
    ASSERT_EQ(server->ruleCount, 300);
    // Samples the rules 0, 37, 74 and so on up to 296; the host and argument carry the index, so a
    // lost or moved rule shows at the next sample.
    for (int i = 0; i < 300; i += 37) {
        EXPECT_EQ(rule(i).conditionCount(), 2);
        EXPECT_EQ(std::string(rule(i).conditions[0].value), numbered("h", i));
        EXPECT_EQ(std::string(rule(i).argument), numbered("r", i));
    }
}

// 'User Auth' needs both 'is not' and 'Block', and breaking either half gives the same message.
// Under 'And' it passes, since the action comes from the rule that follows. A label has to be set
// by an earlier rule than the one that tests it: the same two rules are reported in one order and
// accepted in the other.
TEST_F(RuleBlock, ValidationMessages) {
    struct Case {
        std::string block;
        std::vector<std::string> messages;
    } cases[] = {
        {"array(array('Host','is','a'), 'And..', '')", {"The last target should not be 'and..'\n"}},
        {"array(array('User Auth','is','/bin/check'), 'Block', 'why')",
         {"Must pick 'Block'+'is not' when using the 'user auth' command: /bin/check (why)\n"}},
        {"array(array('User Auth','is not','/bin/check'), 'Allow', 'why')",
         {"Must pick 'Block'+'is not' when using the 'user auth' command: /bin/check (why)\n"}},
        {"array(array('User Auth','is not','/bin/check'), 'And', ''), array(array('Host','is','a'), 'Block', '')", {}},
        {"array(array('Label','is','staff'), 'Allow', ''), array(array('Host','is','a'), 'Label', 'staff')",
         {"Unknown label: staff\n"}},
        {"array(array('Host','is','a'), 'Label', 'staff'), array(array('Label','is','staff'), 'Allow', '')", {}},
        {"array(array('Host','is','a'), 'Label', '')", {"Label must have a name!\n"}},
    };
    for (const Case& c : cases) {
        server.clearLog();
        read(c.block);
        // A listed message must appear once, though others may stand beside it; only an empty list
        // demands a silent log.
        for (const std::string& m : c.messages) EXPECT_EQ(server.count(m), 1) << c.block;
        if (c.messages.empty()) {
            EXPECT_EQ(server.log(), "") << c.block;
        }
    }
}

TEST_F(RuleBlock, FreeRulesEmptiesTheList) {
    read("array(array('Url Regex','is','a+'), array('User IP','is','10.0.0.0/8'), 'Block', 'x')");
    ASSERT_EQ(server->ruleCount, 1);
    freeRules(*server);
    EXPECT_EQ(server->ruleCount, 0);
    EXPECT_EQ(server->rules, nullptr);
    // The second call finds a null array and a count of 0 and must leave them so, without freeing
    // anything twice.
    freeRules(*server);
}

}  // namespace

}  // namespace marrowfen
