/*
 * Exercises the config reader from the bottom up: nextToken on in-memory text, findConfigBreak on
 * a sample file with one edit at a time, and readConfig and checkConfig on real files in a
 * TestServer's directory. The ReadConfig fixture keeps one server for a whole test, so settings
 * and log lines carry over from one read to the next, and several tests depend on that to show
 * what a reload resets and what it keeps. The shipped conf/config.php is also loaded, and its
 * rules are put to sample clients.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "access/config.h"
#include "access/rule_eval.h"
#include "access_fixture.h"
#include "base/address_range.h"

namespace marrowfen {

namespace {

struct Lexed {
    std::vector<std::string> tokens;
    int32_t depth;
};

// Runs nextToken over text until it returns a negative value. The stream is opened for reading
// only, so nothing is written through the pointer that lost its const. The reader is built anew on
// each call because nextToken counts the parenthesis depth in it.
Lexed lex(ServerState* server, const std::string& text, int32_t size = kConfigTokenSize) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ConfigReader reader{server, 0, -1, 0, -1, -1, -1};
    std::vector<char> buffer(size);
    Lexed out;
    int32_t n;
    // An empty string is a token of length 0, so only a negative result ends the loop.
    while ((n = nextToken(reader, buffer.data(), size, f)) >= 0) {
        EXPECT_EQ(n, static_cast<int32_t>(strlen(buffer.data())));
        out.tokens.emplace_back(buffer.data(), n);
    }
    out.depth = reader.depth;
    fclose(f);
    return out;
}

// Quotes hide parentheses, and a backslash inside them lets a quote or a backslash through as
// text. Comments are not recognised: in // don't the apostrophe opens a string that runs over the
// newline to the quote before x, which yields t and a newline; the quote after x then opens one
// that never ends and yields nothing.
TEST(NextToken, SplitsQuotedStringsAndCountsParentheses) {
    TestServer server;
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
        int32_t depth;
    } cases[] = {
        {"$c = array('port' => \"3128\");", {"port", "3128"}, 0},
        {"'it\"s' \"say \\\"hi\\\"\" 'a\\\\b'", {"it\"s", "say \"hi\"", "a\\b"}, 0},
        {"'' ''", {"", ""}, 0},
        {"(('(not counted)'", {"(not counted)"}, 2},
        {"// don't\n'x'", {"t\n"}, 0},
        {"'unterminated", {}, 0},
        {"'ends in a backslash\\", {}, 0},
    };
    for (const Case& c : cases) {
        Lexed got = lex(server.s, c.text);
        EXPECT_EQ(got.tokens, c.tokens) << c.text;
        EXPECT_EQ(got.depth, c.depth) << c.text;
    }
}

// One character decides: 8194 come through whole, while 8195 end the read, so that not even 'next'
// is returned. Both lengths belong to lex's default buffer size and have to move with
// kConfigTokenSize.
TEST(NextToken, LongestTokenFitsTwoBelowTheBuffer) {
    TestServer server;
    std::string fits(8194, 'x');
    std::string tooLong(8195, 'x');
    EXPECT_EQ(lex(server.s, "'" + fits + "' 'next'").tokens, (std::vector<std::string>{fits, "next"}));
    // The overlong token ends the read as the end of the file would.
    EXPECT_TRUE(lex(server.s, "'" + tooLong + "' 'next'").tokens.empty());
}

// The depth goes 1, 0, -1 and is left at -1 rather than set back to 0, while the string that
// follows is still returned.
TEST(NextToken, TooManyClosingParenthesesAreReportedAndReadingGoesOn) {
    TestServer server;
    Lexed got = lex(server.s, "()) 'a'");
    EXPECT_EQ(got.tokens, std::vector<std::string>{"a"});
    EXPECT_EQ(got.depth, -1);
    EXPECT_EQ(server.count("internal err: config has too many )s\n"), 1);
}

class ReadConfig : public ::testing::Test {
protected:
    TestServer server;

    void writeConfig(const std::string& text) { server.write("config.php", text); }
    // Only for files that readConfig accepts with 1. A failed ASSERT here leaves this helper, not
    // the test that called it, so the test goes on.
    void read(const std::string& text) {
        writeConfig(text);
        ASSERT_EQ(readConfig(*server), 1);
    }
};

// Blanks around the digits are allowed, letters after them are not, and a number too large is held
// at INT32_MAX. A bad port gives 8080 although the case before it stored 12, since a read without
// a usable port puts the default back.
TEST_F(ReadConfig, IntegerSettingsAreDecimalNumbers) {
    struct Case {
        const char* text;
        int32_t port;
    } cases[] = {
        {"<?php $config = array(\n  'port' => '3128',\n);", 3128},
        {"'port' => 3128, '99'", 99},  // an unquoted number is not a token
        {"'port' ' 12 '", 12},
        // Not numbers: reported (below), and the value stays the default.
        {"'port' '12ab'", 8080},
        {"'port' 'abc'", 8080},
        {"'port' '  -7'", -7},
        {"'port' '99999999999999999999'", INT32_MAX},
    };
    for (const Case& c : cases) {
        read(c.text);
        EXPECT_EQ(server->port, c.port) << c.text;
    }
    EXPECT_EQ(server.count("Not a number: port = 12ab\n"), 1);
    EXPECT_EQ(server.count("Not a number: port = abc\n"), 1);
    EXPECT_EQ(server->maxCacheMegs, 500);
    // Another setting keeps the value it had.
    read("'maxCacheMegs' '20'");
    read("'maxCacheMegs' 'twenty'");
    EXPECT_EQ(server->maxCacheMegs, 20);
}

// The numbers differ from one another, so two keys stored in each other's fields would show. They
// also lie within the validated ranges, with anonProxy on, because the log must stay empty.
TEST_F(ReadConfig, EveryKeyReachesItsField) {
    read(
        "'pid_file' 'run.pid' 'ourUrl' 'http://front/' 'timeOutSeconds' '61' 'dataTimeOutSeconds' '301'"
        " 'userAuthCmd' '/bin/check %s %s' 'port' '3000' 'anonPort' '3001' 'maxCacheMegs' '7'"
        " 'maxLogFileSize' '8' 'maxLogRotate' '9' 'anonProxy' '1' 'anonProxyFailAbort' '2'"
        " 'anonProxyBlockIntranet' '3' 'anonProxyTimeout' '16' 'anonProxyMaxFails' '4'"
        " 'anonProxyHomeBase' 'https://home.example/' 'idleTimeOutSeconds' '45'");
    EXPECT_STREQ(server->pidFile, "run.pid");
    EXPECT_STREQ(server->ourUrl, "http://front/");
    EXPECT_EQ(server->timeOutSeconds, 61);
    EXPECT_EQ(server->dataTimeOutSeconds, 301);
    EXPECT_EQ(server->idleTimeOutSeconds, 45);
    EXPECT_STREQ(server->userAuthCmd, "/bin/check %s %s");
    EXPECT_EQ(server->port, 3000);
    EXPECT_EQ(server->peerNet.anonPort, 3001);
    EXPECT_EQ(server->maxCacheMegs, 7);
    EXPECT_EQ(server->maxLogFileSize, 8);
    EXPECT_EQ(server->maxLogRotate, 9);
    EXPECT_EQ(server->peerNet.anonProxy, 1);
    EXPECT_EQ(server->peerNet.anonProxyFailAbort, 2);
    EXPECT_EQ(server->peerNet.anonProxyBlockIntranet, 3);
    EXPECT_EQ(server->peerNet.anonProxyTimeout, 16);
    EXPECT_EQ(server->peerNet.anonProxyMaxFails, 4);
    EXPECT_STREQ(server->peerNet.anonProxyHomeBase, "https://home.example/");
    EXPECT_EQ(server.log(), "");
}

// Taking a key out of the file does not undo every setting: port, ourUrl and userAuthCmd go back
// to their defaults, while maxCacheMegs and pidFile keep what the earlier read stored.
TEST_F(ReadConfig, AbsentKeysFallBackOnlyForPortOurUrlAndAuthCommand) {
    read("'port' '3128' 'maxCacheMegs' '42' 'ourUrl' 'http://a/' 'userAuthCmd' 'x' 'pid_file' 'p'");
    read("'unrelated' 'value'");
    EXPECT_EQ(server->port, 8080);
    EXPECT_EQ(server->ourUrl, nullptr);
    EXPECT_STREQ(server->userAuthCmd, kDefaultUserAuthCmd);
    EXPECT_EQ(server->maxCacheMegs, 42);
    EXPECT_STREQ(server->pidFile, "p");
}

TEST_F(ReadConfig, ProxyProtocolFromListsAddressesAndRanges) {
    auto listed = [&](const char* dotted) {
        in_addr addr{};
        inet_pton(AF_INET, dotted, &addr);
        return inAnyRange(server->proxyProtocolFrom, server->proxyProtocolFromCount, ipv4Address(addr.s_addr));
    };
    read(
        "'proxyProtocolFrom' ' 127.0.0.1, 10.1.0.0/16 ,bogus, 192.168.0.0/33,172.16.0.9/,10.2.3.4/16,,"
        "  192.168.7.7/32'");
    EXPECT_EQ(server->proxyProtocolFromCount, 3);
    for (const char* addr : {"127.0.0.1", "10.1.0.0", "10.1.255.255", "192.168.7.7"}) EXPECT_TRUE(listed(addr)) << addr;
    for (const char* addr : {"127.0.0.2", "10.0.255.255", "10.2.3.4", "192.168.7.8", "172.16.0.9"})
        EXPECT_FALSE(listed(addr)) << addr;
    for (const char* item : {"bogus", "192.168.0.0/33", "172.16.0.9/", "10.2.3.4/16"})
        EXPECT_EQ(server.count(std::string("Bad proxyProtocolFrom entry ignored: ") + item + "\n"), 1) << item;

    read("'proxyProtocolFrom' '0.0.0.0/0'");
    EXPECT_TRUE(listed("255.255.255.255"));
    // A file without the key lists nobody: taking it out switches it off.
    read("'port' '3128'");
    EXPECT_EQ(server->proxyProtocolFromCount, 0);
}

// The placeholders carry no names, so their order is what tells user, password and domain apart.
// The first check also demands that no %s comes before the user's: the first one must start 11
// characters, the length of --username=, after the option does.
TEST_F(ReadConfig, DefaultAuthCommandHasUserPasswordAndDomainPlaceholders) {
    read("");
    std::string command = server->userAuthCmd;
    EXPECT_EQ(command.find("--username=%s"), command.find("%s") - strlen("--username="));
    EXPECT_LT(command.find("--username=%s"), command.find("--password=%s"));
    EXPECT_LT(command.find("--password=%s"), command.find("--domain=%s"));
}

TEST_F(ReadConfig, KeyAtTheEndOfTheFileIsIgnored) {
    read("'maxCacheMegs' '9' 'maxLogRotate'");
    EXPECT_EQ(server->maxCacheMegs, 9);
    EXPECT_EQ(server->maxLogRotate, 5);
}

// A reload must not free the string it replaces: a holder of the raw pointer is not told about the
// reload, and held would dangle when it is read below.
TEST_F(ReadConfig, ReplacedHomeBaseStaysReadable) {
    read("'anonProxyHomeBase' 'https://first.example/'");
    const char* held = server->peerNet.anonProxyHomeBase;  // as a registration thread would hold it
    read("'anonProxyHomeBase' 'https://second.example/'");
    EXPECT_STREQ(server->peerNet.anonProxyHomeBase, "https://second.example/");
    EXPECT_STREQ(held, "https://first.example/");
}

// Pins the limits: 4 seconds is too small and 5 is accepted; 1000 KB passes and 1001 does not. The
// anonPort and anonProxyTimeout checks apply only with anonProxy on, and that time out is reported
// in the same words as dataTimeOutSeconds.
TEST_F(ReadConfig, ValidationMessages) {
    struct Case {
        const char* text;
        std::vector<std::string> messages;
    } cases[] = {
        {"'timeOutSeconds' '4'", {"Time out is too small: 4\n"}},
        {"'dataTimeOutSeconds' '3'", {"Data time out is too small: 3\n"}},
        {"'memoryCacheMaxKB' '1001'", {"memoryCacheMaxKB is too large: 1001 (1000 is taken)\n"}},
        {"'memoryCacheMaxKB' '1000'", {}},
        {"'port' '0'", {"Must have a valid port number\n"}},
        {"'port' '70000'", {"Must have a valid port number\n"}},
        {"'port' '-8080'", {"Must have a valid port number\n"}},
        {"'anonProxy' '1' 'anonPort' '65536'", {"Must have a valid anon proxy port number\n"}},
        {"'anonProxy' '1' 'anonProxyTimeout' '2' 'anonPort' '0'",
         {"Data time out is too small: 2\n", "Must have a valid anon proxy port number\n"}},
        {"'anonProxy' '0' 'anonProxyTimeout' '2' 'anonPort' '0' 'timeOutSeconds' '5'"
         " 'dataTimeOutSeconds' '5'",
         {}},
    };
    for (const Case& c : cases) {
        TestServer fresh;
        fresh.write("config.php", c.text);
        ASSERT_EQ(readConfig(*fresh), 1);
        std::string expected;
        for (const std::string& m : c.messages) expected += m;
        std::string log = fresh.log();
        // Each message carries its own time prefix.
        std::string stripped;
        for (size_t pos = 0; pos < log.size();) {
            size_t end = log.find('\n', pos);
            stripped += log.substr(pos + 9, end + 1 - pos - 9);
            pos = end + 1;
        }
        EXPECT_EQ(stripped, expected) << c.text;
    }
    // Reported, never rejected; a memory copy's limit is held to its bound.
    read("'timeOutSeconds' '4'");
    EXPECT_EQ(server->timeOutSeconds, 4);
    read("'memoryCacheMaxKB' '2000000'");
    EXPECT_EQ(server->memoryCacheMaxKB, kMaxMemoryCacheKB);
}

// Without a file not even the defaults are put in place: userAuthCmd stays null here, whereas
// reading an empty file sets it.
TEST_F(ReadConfig, MissingFileChangesNothing) {
    server->port = 3128;
    EXPECT_EQ(readConfig(*server), 0);
    EXPECT_EQ(server.count("Could not open config:config.php: "), 1);
    EXPECT_EQ(server->port, 3128);
    EXPECT_EQ(server->userAuthCmd, nullptr);
}

TEST_F(ReadConfig, LockedFileIsLeftForTheNextCheck) {
    read("'port' '3128' 'access' ((('Host' 'is' 'a') 'Block' ''))");
    writeConfig("'port' '4000'");
    int fd = open((server.dir / "config.php").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // flock locks belong to the open file description, so the reader's own
    // open conflicts with this one as another process's would.
    server->configMtime = 99;
    EXPECT_EQ(readConfig(*server), 1);
    // With 0 recorded, the file on disk counts as newer than what was read, so the next due
    // checkConfig tries again although the file has not changed.
    EXPECT_EQ(server->configMtime, 0);
    EXPECT_EQ(server->port, 3128);
    EXPECT_EQ(server->ruleCount, 1);
    // Closing the only descriptor drops the lock. The next read goes through, and as its file has
    // no access block the old rule is gone.
    close(fd);
    EXPECT_EQ(readConfig(*server), 1);
    EXPECT_EQ(server->port, 4000);
    EXPECT_EQ(server->ruleCount, 0);
}

class CheckConfig : public ReadConfig {
protected:
    // Writing the file sets its time to now, so this has to come after each writeConfig. Fixed
    // times spare the tests from waiting for the clock to move.
    void setMtime(time_t when) {
        struct utimbuf times {
            when, when
        };
        ASSERT_EQ(utime((server.dir / "config.php").c_str(), &times), 0);
    }
};

// The current time is passed in. A check at 50 puts the next one at 55, so 54 is refused with 0
// and 55 is served. The file is read only if its time is greater than the one recorded; when it is
// not, the result is still 1, since the check itself took place.
TEST_F(CheckConfig, ReadsOnlyWhenDueAndNewer) {
    writeConfig("'port' '3128'");
    setMtime(1000);
    EXPECT_EQ(checkConfig(*server, 50), 1);
    EXPECT_EQ(server->port, 3128);
    EXPECT_EQ(server->configMtime, 1000);
    EXPECT_EQ(server->configNextCheck, 55);

    writeConfig("'port' '4000'");
    setMtime(2000);
    EXPECT_EQ(checkConfig(*server, 54), 0);  // not due
    EXPECT_EQ(server->port, 3128);
    EXPECT_EQ(checkConfig(*server, 55), 1);
    EXPECT_EQ(server->port, 4000);

    // Saved again within the same second: the time did not grow.
    writeConfig("'port' '5000'");
    setMtime(2000);
    EXPECT_EQ(checkConfig(*server, 60), 1);
    EXPECT_EQ(server->port, 4000);
    // An older file replacing it is not read either.
    setMtime(1500);
    EXPECT_EQ(checkConfig(*server, 65), 1);
    EXPECT_EQ(server->port, 4000);
}

// The next check is set to 10 + 5 even though this one failed, so a missing file is not looked for
// on every call.
TEST_F(CheckConfig, MissingFileIsReported) {
    EXPECT_EQ(checkConfig(*server, 10), 0);
    EXPECT_EQ(server.count("Cannot find config file: config.php, "), 1);
    EXPECT_EQ(server->configNextCheck, 15);
}

// Damaged files: each problem gets its message and what was read before it stays.
TEST_F(ReadConfig, BadInputKeepsWhatWasReadSoFar) {
    // Longer than the 8194 characters a token may have, so the read stops there as at the end of
    // the file.
    std::string huge(9000, 'h');
    struct Case {
        std::string text;
        std::string message;
        int32_t rules;
    } cases[] = {
        {"'port' '3128' 'access' ((('Host' 'is' '" + huge + "') 'Block' '')) 'maxLogRotate' '9'", "", 1},
        {"'port' '3128' 'access' ((('Host' 'is' 'a') 'Block') (('Url' 'is' 'b') 'Allow' ''))", "", 2},
        {"'port' '3128' 'access' ((('Host' 'is' 'a') 'Block')) 'maxLogRotate' '9'", "", 1},
        {"'port' '3128' 'access' ((('Hots' 'is' 'a') 'Block' '')) 'maxLogRotate' '9'", "Unknown condition type: Hots\n",
         1},
        {"'port' '3128' 'access' ((('Url Regex' 'is' '(ab') 'Block' '')) 'maxLogRotate' '9'",
         "cannot compile regex: (ab\n", 1},
        {"'port' '3128' 'access' ((('User IP' 'is' '10.0.0/8') 'Block' '')) 'maxLogRotate' '9'", "Invalid ip: 10.0.0\n",
         1},
    };
    for (const Case& c : cases) {
        server.clearLog();
        server->maxLogRotate = 5;
        read(c.text);
        EXPECT_EQ(server->port, 3128) << c.message;
        EXPECT_EQ(server->ruleCount, c.rules) << c.message;
        if (!c.message.empty()) {
            EXPECT_EQ(server.count(c.message), 1) << c.message;
        }
    }
    // The overlong value ended the read before maxLogRotate.
    server->maxLogRotate = 5;
    read(cases[0].text);
    // The rule is counted although its value never arrived, so it exists with a condition that has
    // no value.
    EXPECT_EQ(server->rules[0].conditions[0].value, nullptr);
    EXPECT_EQ(server->maxLogRotate, 5);
}

// A file as the front end writes it, with its line numbers.
const char kWholeFile[] =
    "<?php\n"                                                      // 1
    "$config = array(\n"                                           // 2
    "    'port' => '3128',\n"                                      // 3
    "    'ourUrl' => 'http://127.0.0.1:8090/',\n"                  // 4
    "    'timeOutSeconds' => '60',\n"                              // 5
    "    'access' => array(\n"                                     // 6
    "        array(\n"                                             // 7
    "            array('Host', 'is', 'a.example'),\n"              // 8
    "            'Block', 'No (a) here',\n"                        // 9
    "        ),\n"                                                 // 10
    "        array(array('Url', 'is', 'it\\'s'), 'Allow', ''),\n"  // 11
    "    ),\n"                                                     // 12
    ");\n"                                                         // 13
    "?>\n";

// Replaces the first match only. A from that is not there fails the test and returns the text as
// it was, since replace at npos would throw.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(FindConfigBreak, NamesTheLineWhereTheFileStopsReadingAsAWhole) {
    const std::string whole = kWholeFile;
    struct Case {
        const char* name;
        std::string text;
        int32_t line;
        const char* what;
    } cases[] = {
        {"whole", whole, 0, nullptr},
        {"lost closing quote in the middle", edited(whole, "'ourUrl'", "'ourUrl"), 4, "a quote is never closed"},
        {"apostrophe in a comment", edited(whole, "<?php\n", "<?php // don't\n"), 1, "a quote is never closed"},
        {"cut short inside a string", whole.substr(0, whole.find("a.example") + 3), 8, "a quote is never closed"},
        {"cut short between strings", whole.substr(0, whole.find("'Block'")), 7, "a parenthesis is never closed"},
        {"condition never closed", edited(whole, "'a.example'),", "'a.example',"), 8, "a parenthesis is never closed"},
        {"rule never closed", edited(whole, "        ),\n", ""), 7, "a parenthesis is never closed"},
        {"rule on one line never closed", edited(whole, "'Allow', ''),", "'Allow', '',"), 11,
         "a parenthesis is never closed"},
        {"condition closed twice", edited(whole, "'a.example'),", "'a.example')),"), 8, "a parenthesis closes nothing"},
        {"closing parenthesis at the end", whole + ")\n", 15, "a parenthesis closes nothing"},
    };
    for (const Case& c : cases) {
        ConfigBreak found = findConfigBreak(c.text);
        EXPECT_EQ(found.line, c.line) << c.name;
        EXPECT_STREQ(found.what, c.what) << c.name;
    }
}

TEST_F(ReadConfig, BrokenFileLeavesTheLastGoodConfigurationInForce) {
    read(kWholeFile);
    ASSERT_EQ(server->ruleCount, 2);
    ASSERT_EQ(server.log(), "");
    writeConfig(edited(edited(kWholeFile, "'ourUrl'", "'ourUrl"), "'3128'", "'3129'"));
    EXPECT_EQ(readConfig(*server), 0);
    EXPECT_EQ(server.count("config.php line 4: a quote is never closed; keeping the last good configuration\n"), 1)
        << server.log();
    EXPECT_EQ(server.count("Unknown setting"), 0);
    EXPECT_STREQ(server->configProblem,
                 "config.php line 4: a quote is never closed; keeping the last good configuration\n");
    EXPECT_EQ(server->port, 3128);
    EXPECT_STREQ(server->ourUrl, "http://127.0.0.1:8090/");
    EXPECT_EQ(server->ruleCount, 2);
    EXPECT_STREQ(server->rules[0].argument, "No (a) here");

    // The same port change without the break is taken, and a good read empties configProblem.
    read(edited(kWholeFile, "'3128'", "'3129'"));
    EXPECT_EQ(server->port, 3129);
    EXPECT_STREQ(server->configProblem, "");
}

// The closing parenthesis of the access block hands the strings after it back to the settings;
// otherwise 'port' would be read as part of a rule. Commas before a closing parenthesis add no
// empty rule.
TEST_F(ReadConfig, AccessBlockEndsWithItsParenthesis) {
    read("'access' => array( array( array('Host','is','a'), 'Block', 'no'), ), 'port' => '3128'");
    ASSERT_EQ(server->ruleCount, 1);
    EXPECT_EQ(server->rules[0].conditionCount(), 1);
    EXPECT_STREQ(server->rules[0].argument, "no");
    EXPECT_EQ(server->port, 3128);
}

}  // namespace

namespace {

// The file that make run and the package install: a closed proxy.
TEST(ShippedConfig, ServesOnlyPrivateClientsAndTunnelsOnlyToPort443) {
    TestServer server;
    std::filesystem::path shipped = std::filesystem::path(__FILE__).parent_path() / "../../../conf/config.php";
    std::filesystem::copy_file(shipped, server.dir / "config.php");
    ASSERT_EQ(readConfig(*server), 1);
    EXPECT_EQ(server.log(), "");
    EXPECT_EQ(server->port, 8080);
    EXPECT_EQ(server->listenAddress, nullptr);
    EXPECT_EQ(server->peerNet.anonProxy, 0);

    struct Case {
        const char* client;
        const char* url;
        const char* scheme;
        const char* host;
        int32_t port;
        const char* blockedWith;  // null: no rule decides
    } cases[] = {
        {"127.0.0.1", "http://a.example/", "http", "a.example", 80, nullptr},
        {"10.20.30.40", "http://a.example/", "http", "a.example", 80, nullptr},
        {"172.16.0.1", "http://a.example:8000/", "http", "a.example", 8000, nullptr},
        {"172.31.255.255", "http://a.example/", "http", "a.example", 80, nullptr},
        {"192.168.1.5", "http://a.example/", "http", "a.example", 80, nullptr},
        {"169.254.3.4", "http://a.example/", "http", "a.example", 80, nullptr},
        {"192.168.1.5", "connect://a.example:443", "", "a.example", 443, nullptr},
        {"8.8.8.8", "http://a.example/", "http", "a.example", 80, "This proxy serves only"},
        {"172.32.0.1", "http://a.example/", "http", "a.example", 80, "This proxy serves only"},
        {"11.0.0.1", "connect://a.example:443", "", "a.example", 443, "This proxy serves only"},
        {"192.168.1.5", "connect://127.0.0.2:25", "", "127.0.0.2", 25, "port 443 only"},
        {"127.0.0.1", "connect://a.example:8443", "", "a.example", 8443, "port 443 only"},
        {"127.0.0.1", "http://blocked.invalid/", "http", "blocked.invalid", 80, "This site is blocked"},
    };
    for (const Case& c : cases) {
        TestClient client(&*server, c.url, c.scheme, c.host, c.port, "/");
        in_addr addr{};
        ASSERT_EQ(inet_pton(AF_INET, c.client, &addr), 1);
        client->remoteAddr = ipv4Address(addr.s_addr);
        AccessRule* rule = findMatchingRule(client.get(), ACT_BLOCK | ACT_ALLOW);
        if (!c.blockedWith) {
            EXPECT_EQ(rule, nullptr) << c.client << " " << c.url;
            continue;
        }
        ASSERT_NE(rule, nullptr) << c.client << " " << c.url;
        EXPECT_EQ(rule->action, ACT_BLOCK);
        EXPECT_NE(strstr(rule->argument, c.blockedWith), nullptr) << c.client << " " << c.url;
    }
}

TEST_F(ReadConfig, ListenAddressMustBeAnAddress) {
    read("'listenAddress' '192.168.1.1'");
    EXPECT_STREQ(server->listenAddress, "192.168.1.1");
    EXPECT_EQ(server.log(), "");
    read("'listenAddress' 'lan0'");
    EXPECT_EQ(server.count("Not an address: listenAddress = lan0\n"), 1);
}

}  // namespace

}  // namespace marrowfen
