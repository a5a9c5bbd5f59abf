// A config.php that does not read as a whole changes nothing: not in the
// running server, not at a start, and -testConfig says where it breaks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <ostream>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lines 6 to 9 hold the rule; the origin's address replaces HOST.
std::string configFor(const std::string& host) {
    return "<?php\n"                                            // 1
           "$config = array(\n"                                 // 2
           "    'ourUrl' => 'http://127.0.0.1:8090/',\n"        // 3
           "    'timeOutSeconds' => '60',\n"                    // 4
           "    'access' => array(\n"                           // 5
           "        array(\n"                                   // 6
           "            array('Url Path', 'is', '/closed'),\n"  // 7
           "            'Block', 'Closed: " +
           host +
           "',\n"          // 8
           "        ),\n"  // 9
           "    ),\n"      // 10
           ");\n";         // 11
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct BrokenFile {
    const char* name;
    std::string (*edit)(const std::string& whole);
    const char* message;  // empty: the file is whole
};
void PrintTo(const BrokenFile& tc, std::ostream* os) { *os << tc.name; }

const BrokenFile kFiles[] = {
    {"UnclosedQuoteInTheMiddle", [](const std::string& w) { return replaced(w, "'ourUrl'", "'ourUrl"); },
     "config.php line 3: a quote is never closed; keeping the last good configuration\n"},
    {"UnbalancedArray", [](const std::string& w) { return replaced(w, "'/closed'),", "'/closed',"); },
     "config.php line 7: a parenthesis is never closed; keeping the last good configuration\n"},
    {"CutShort", [](const std::string& w) { return w.substr(0, w.find("'Block'") + 4); },
     "config.php line 8: a quote is never closed; keeping the last good configuration\n"},
    {"Clean", [](const std::string& w) { return replaced(w, "'60'", "'61'"); }, ""},
};

class LastGoodConfig : public ::testing::TestWithParam<BrokenFile> {
protected:
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("origin body"))};
    ProxyServer proxy{configFor("first")};

    // Dated later than the file in force, so that the next look reads it.
    void replaceConfig(const std::string& text) {
        std::string path = proxy.cacheDir() + "/config.php";
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        proxy.writeConfig(text);
        time_t later = std::max(before.st_mtime, time(nullptr)) + 2;
        utimbuf times{later, later};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    std::string fetch(const std::string& path) {
        return exchange(proxy.port(), "GET " + origin.url(path) + " HTTP/1.0\r\n\r\n");
    }
};

TEST_P(LastGoodConfig, RunningServerKeepsItsRulesUntilTheFileIsWhole) {
    const BrokenFile& tc = GetParam();
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_THAT(fetch("/closed"), HasSubstr("Closed: first"));

    replaceConfig(tc.edit(configFor("second")));
    if (*tc.message) {
        ASSERT_TRUE(proxy.waitForLog(tc.message, 20s)) << proxy.errorLog();
        // The rule read before still blocks, with its own text.
        std::string answer = fetch("/closed");
        EXPECT_THAT(answer, StartsWith("HTTP/1.0 403 "));
        EXPECT_THAT(answer, HasSubstr("Closed: first"));
        EXPECT_THAT(fetch("/open"), HasSubstr("origin body"));
        replaceConfig(configFor("third"));
    }
    std::string expected = *tc.message ? "Closed: third" : "Closed: second";
    std::string answer;
    EXPECT_TRUE(waitFor(
        [&] {
            answer = fetch("/closed");
            return answer.find(expected) != std::string::npos;
        },
        20s))
        << answer;
    // The message came once, not at every look at the unchanged file.
    if (*tc.message) {
        std::string log = proxy.errorLog();
        EXPECT_EQ(log.find(tc.message), log.rfind(tc.message)) << log;
    }
}

TEST_P(LastGoodConfig, StartRefusesAFileThatIsNotWhole) {
    const BrokenFile& tc = GetParam();
    proxy.writeConfig(tc.edit(configFor("first")));
    if (!*tc.message) {
        EXPECT_TRUE(proxy.start()) << proxy.serverStderr();
        return;
    }
    proxy.expectLog(tc.message);
    int port = freePort();
    CommandResult r = proxy.runBinary({std::to_string(port)}, 20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(tc.message));
    EXPECT_THAT(proxy.errorLog(), HasSubstr(tc.message));
    EXPECT_EQ(connectTo(port), -1);
}

TEST_P(LastGoodConfig, TestConfigNamesTheLine) {
    const BrokenFile& tc = GetParam();
    proxy.writeConfig(tc.edit(configFor("first")));
    CommandResult r = proxy.runBinary({"-testConfig"});
    if (*tc.message) {
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr(tc.message));
    } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LastGoodConfig, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
