/*
 * Feeds readConfig small broken and healthy config texts and compares the log, the port and the
 * rule count with what is expected. In the table of mistakes each case writes config.php into a
 * TestServer of its own, so the log holds only that case's lines and untouched settings keep their
 * defaults. The time prefixes are cut off before comparing, so both the wording and the order of
 * the messages count.
 */
#include <gtest/gtest.h>

#include <string>

#include "access/config.h"
#include "access_fixture.h"

namespace marrowfen {

namespace {

// The log without the time prefix of each line.
std::string messages(TestServer& server) {
    std::string log = server.log(), out;
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size() - 1;
        // The prefix is nine characters and the newline is kept: a line at 0 whose newline is at
        // 20 gives substr(9, 12), characters 9 to 20.
        out += log.substr(pos + 9, end + 1 - pos - 9);
        pos = end + 1;
    }
    return out;
}

// Wraps rule rows in an otherwise whole file, so block has to bring its own commas and newlines.
// Port 3128 tells a file that was read from the default 8080.
std::string rules(const std::string& block) {
    return "<?php\n$config = array(\n  'port' => '3128',\n  'access' => array(\n" + block + "  ),\n);\n";
}

// Mistakes a newcomer makes: each is named in one line, and the file is read
// as it always was.
TEST(ConfigMessages, BrokenFilesAreReportedLineByLine) {
    struct Case {
        const char* what;
        std::string text;
        // Expected log, in order. An unknown key is shown escaped and cut at 60 characters: a, the
        // four characters \x01 and 55 of the 70 b's, then three dots.
        std::string messages;
        int32_t port;  // as read all the same
        // A stray string can count as a rule of its own: 'extra' after a full action and argument
        // is reported as an unknown action, and the count becomes 2.
        int32_t ruleCount;
    } cases[] = {
        {"misspelled action", rules("    array(array('Host', 'is', 'a.example'), 'Blok', ''),\n"),
         "Unknown action: Blok\n", 3128, 1},
        {"misspelled operator", rules("    array(array('Host', 'iss', 'a.example'), 'Block', ''),\n"),
         "Unknown operator: iss\n", 3128, 1},
        {"unknown condition type, as before", rules("    array(array('Hots', 'is', 'a.example'), 'Block', ''),\n"),
         "Unknown condition type: Hots\n", 3128, 1},
        {"misspelled key and its value", "<?php $config = array('prot' => '3128', 'maxCacheMegs' => '20');",
         "Unknown setting ignored: prot\n", 8080, 0},
        {"rule without its argument",
         rules("    array(array('Host', 'is', 'a.example'), 'Block'),\n"
               "    array(array('Host', 'is', 'b.example'), 'Allow', ''),\n"),
         "Rule 1 has 1 strings after its conditions instead of 2 (action, argument)\n"
         "Unknown action: \n",
         3128, 2},
        {"rule with a string too many", rules("    array(array('Host', 'is', 'a.example'), 'Block', 'No', 'extra'),\n"),
         "Unknown action: extra\n"
         "Rule 1 has 3 strings after its conditions instead of 2 (action, argument)\n",
         3128, 2},
        {"condition without its operator",
         rules("    array(array('Host', 'is', 'a.example'), 'Allow', ''),\n"
               "    array(array('Host', 'b.example'), 'Block', ''),\n"),
         "Unknown operator: b.example\n"
         "Condition in rule 2 has 2 strings instead of 3 (type, operator, value)\n",
         3128, 2},
        {"apostrophe in a comment", "<?php\n// don't\n$config = array('port' => '3128');\n",
         "config.php line 2: a quote is never closed; keeping the last good configuration\n", 8080, 0},
        {"control bytes and long keys are shown on one line",
         "'" + std::string("a\x01") + std::string(70, 'b') + "' 'x'",
         "Unknown setting ignored: a\\x01" + std::string(55, 'b') + "...\n", 8080, 0},
        {"front-end keys, quoted or bare, with their values",
         "<?php $config = array('pacProxies' => '10.0.0.2:80, 10.0.0.3:80', 'pacFallbackDirect' => true,\n"
         "  'port' => '3128', 'pacFallbackDirect' => '1', 'maxCacheMegs' => '20');",
         "", 3128, 0},
        {"healthy file", rules("    array(array('Host', 'is', 'a.example'), 'Block', ''),\n"), "", 3128, 1},
    };
    for (const Case& c : cases) {
        TestServer server;
        server.write("config.php", c.text);
        // A file that is not whole is not read at all.
        int32_t read = c.messages.find("keeping the last good configuration") == std::string::npos ? 1 : 0;
        // Reported mistakes still give 1; the text with the unclosed quote gives 0, and its port
        // stays at the default.
        ASSERT_EQ(readConfig(*server), read) << c.what;
        EXPECT_EQ(messages(server), c.messages) << c.what;
        EXPECT_EQ(server->port, c.port) << c.what;
        EXPECT_EQ(server->ruleCount, c.ruleCount) << c.what;
    }
}

TEST(ConfigMessages, EveryKeyTheDaemonReadsIsKnown) {
    TestServer server;
    // The values have to pass validation too, since the log must stay empty. The keys are listed
    // by hand, so a key is covered only once it is added here.
    server.write("config.php",
                 "'pid_file' 'p' 'ourUrl' 'u' 'timeOutSeconds' '60' 'dataTimeOutSeconds' '300' 'userAuthCmd' 'c'"
                 " 'port' '1' 'anonPort' '2' 'maxCacheMegs' '3' 'maxLogFileSize' '4' 'maxLogRotate' '5'"
                 " 'anonProxy' '0' 'anonProxyFailAbort' '0' 'anonProxyBlockIntranet' '0' 'anonProxyTimeout' '15'"
                 " 'anonProxyMaxFails' '3' 'anonProxyHomeBase' 'h' 'access' ()");
    ASSERT_EQ(readConfig(*server), 1);
    EXPECT_EQ(messages(server), "");
}

}  // namespace

}  // namespace marrowfen
