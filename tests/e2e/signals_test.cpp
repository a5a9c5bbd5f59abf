// What a logrotate postrotate or an administrator's kill asks of the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both arguments are pasted in as PHP source. The settings text has to bring its own trailing
// comma, because 'access' follows it directly: "'timeOutSeconds' => '2'," and no rules give
// array('timeOutSeconds' => '2','access' => array()).
std::string configWith(const std::string& settings, const std::string& rules) {
    return "<?php $c = array(" + settings + "'access' => array(" + rules + ")); ?>";
}

struct SignalCase {
    const char* name;
    int signal;
    // Picks what /blocked must answer after the signal: the new rule's text when true, the
    // origin's hello when false.
    bool rereadsConfig;
};
void PrintTo(const SignalCase& tc, std::ostream* os) { *os << tc.name; }

class LogSignals : public ::testing::TestWithParam<SignalCase> {
protected:
    // Declared before proxy and so destroyed after it: the origin still stands while the daemon is
    // being stopped.
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("hello"))};
    ProxyServer proxy{configWith("", "")};

    std::string get(const std::string& path) {
        return exchange(proxy.port(), "GET " + origin.url(path) + " HTTP/1.0\r\n\r\n");
    }
    std::string cachePath(const std::string& name) { return proxy.cacheDir() + "/" + name; }
    // Writes config.php and dates it `mtime`.
    void writeDated(const std::string& text, time_t mtime) {
        // Rewriting the file gives it the current date, so the wanted one is set afterwards.
        proxy.writeConfig(text);
        utimbuf times{mtime, mtime};
        ASSERT_EQ(utime(cachePath("config.php").c_str(), &times), 0);
    }
};

TEST_P(LogSignals, LinesGoOnInNewFilesAndTheServerLivesOn) {
    const SignalCase& tc = GetParam();
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_THAT(get("/first"), HasSubstr("hello"));
    // The line has to be in the old log before the rename; written later, it could land in the new
    // file and break the /first checks below.
    ASSERT_TRUE(waitFor([&] { return proxy.accessLog().find("/first") != std::string::npos; }));

    // As logrotate does: move both logs away, then signal.
    ASSERT_EQ(rename(cachePath("access.log").c_str(), cachePath("access.log.1").c_str()), 0);
    ASSERT_EQ(rename(cachePath("marrowfen.log").c_str(), cachePath("marrowfen.log.1").c_str()), 0);
    // A new rule under the old date: only a read that does not look at the
    // date takes it.
    struct stat before {};
    ASSERT_EQ(stat(cachePath("config.php").c_str(), &before), 0);
    writeDated(configWith("", "array(array('Url Path', 'is', '/blocked'), 'Block', 'Blocked now')"), before.st_mtime);
    ASSERT_EQ(kill(proxy.pid(), tc.signal), 0);
    // The rename left no access.log behind, so its return shows that the daemon has acted on the
    // signal.
    ASSERT_TRUE(waitFor([&] { return fileExists(cachePath("access.log")); }));

    if (tc.rereadsConfig) {
        // A new log file does not yet prove that the new rules are in force, so the request is
        // repeated for up to five seconds.
        EXPECT_TRUE(waitFor([&] { return get("/blocked").find("Blocked now") != std::string::npos; }, 5s));
    } else {
        EXPECT_THAT(get("/blocked"), HasSubstr("hello"));
    }
    ASSERT_THAT(get("/second"), HasSubstr("hello"));
    ASSERT_TRUE(waitFor([&] { return proxy.accessLog().find("/second") != std::string::npos; }));
    EXPECT_THAT(proxy.accessLog(), Not(HasSubstr("/first")));
    EXPECT_THAT(proxy.cacheFile("access.log.1"), HasSubstr("/first"));
    EXPECT_THAT(proxy.cacheFile("access.log.1"), Not(HasSubstr("/second")));

    // The error log goes on in the new file as well.
    time_t later = std::max(before.st_mtime, time(nullptr)) + 2;
    // No signal this time: the date alone announces the change. It lies two seconds past both the
    // old date and the present, so 100 and 103 give 105, which differs even in whole seconds.
    writeDated(configWith("'timeOutSeconds' => '2',", ""), later);
    EXPECT_TRUE(proxy.waitForLog("Time out is too small: 2\n", 20s)) << proxy.errorLog();
    EXPECT_THAT(proxy.cacheFile("marrowfen.log.1"), Not(HasSubstr("Time out is too small")));
    EXPECT_TRUE(proxy.running());
}

INSTANTIATE_TEST_SUITE_P(Signals, LogSignals,
                         ::testing::Values(SignalCase{"Usr1ReopensTheLogs", SIGUSR1, false},
                                           SignalCase{"HupReopensTheLogsAndReadsTheConfig", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reload keeps the last good configuration as a change of the file does.
TEST(Signals, HupWithABrokenFileKeepsTheRules) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    ProxyServer proxy(configWith("", "array(array('Url Path', 'is', '/blocked'), 'Block', 'Blocked before')"));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string path = proxy.cacheDir() + "/config.php";
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The quote before 8080 has no partner, so the string runs on to the end of the file.
    proxy.writeConfig("<?php $c = array('port' => '8080); ?>");
    // Putting the old date back hides the rewrite from a check of the date, which leaves SIGHUP as
    // the reason for the read.
    utimbuf times{before.st_mtime, before.st_mtime};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    ASSERT_EQ(kill(proxy.pid(), SIGHUP), 0);
    // Once this message is out, the broken text has been read and turned down, so the request
    // below meets the rules that were kept.
    ASSERT_TRUE(
        proxy.waitForLog("config.php line 1: a quote is never closed; keeping the last good configuration\n", 10s));
    std::string answer = exchange(proxy.port(), "GET " + origin.url("/blocked") + " HTTP/1.0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 403 "));
    EXPECT_THAT(answer, HasSubstr("Blocked before"));
}

}  // namespace
}  // namespace e2e
