// Internal commands through the running proxy: answers, permission, the
// statistics report and the statistics file across a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

// Sends one request from a chosen loopback address and reads until the proxy
// closes the connection; `closed` tells whether it did before the time-out.
std::string askFrom(int port, const std::string& from, const std::string& request, bool* closed = nullptr,
                    Millis timeout = 30s) {
    // `exchange` takes the time-out before the source address, so the arguments change order here.
    // A null `closed` means the caller does not ask how the read ended.
    return exchange(port, request, timeout, from, closed);
}

// A keep-alive GET for the internal host.
std::string command(const std::string& path) {
    return "GET http://marrowfen" + path + " HTTP/1.1\r\nHost: marrowfen\r\nProxy-Connection: keep-alive\r\n\r\n";
}

// The whole header block up to the blank line, so a prefix match on it also fails when a header is
// added, dropped or reordered.
const char kStatsHead[] = "HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
const char kNoAccess[] = "no access to Internal command, localhost always has access.";

// The number behind a "name," prefix at the start of a report line.
long long reportValue(const std::string& report, const std::string& prefix) {
    // The newline ties the match to the start of a line, so the same words further along another
    // line do not count. A prefix on the very first line of the text is not found either.
    size_t at = report.find("\n" + prefix);
    // -1 keeps a missing line apart from a counter that really is 0.
    if (at == std::string::npos) return -1;
    // `at` points at the newline, hence the extra 1. For "\nUptime,0,12\n" the parse starts at
    // "12" and stops at the first character that is not a digit.
    return atoll(report.c_str() + at + 1 + prefix.size());
}

class InternalCommandsE2E : public testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a proxy
    // that did not start.
    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }
    ProxyServer proxy;
};

TEST_F(InternalCommandsE2E, PingAnswersAnyClientAndCloses) {
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        bool closed = false;
        EXPECT_EQ(askFrom(proxy.port(), from, command("/ping"), &closed), "HTTP/1.0 200 Ok\n\npinged\n");
        EXPECT_TRUE(closed);
    }
    // A longer path that begins with /ping gets a different status line but the same body, so the
    // path is not matched as plain /ping.
    EXPECT_EQ(askFrom(proxy.port(), "127.0.0.2", command("/pinganon/zz")), "HTTP/1.0 500 not anon\n\npinged\n");
}

TEST_F(InternalCommandsE2E, StatisticsForTheLocalHostCloseEvenWithKeepAlive) {
    bool closed = false;
    std::string report = askFrom(proxy.port(), "127.0.0.1", command("/stats"), &closed);
    // `rfind` with position 0 can match only at index 0, which makes it a prefix test.
    ASSERT_EQ(report.rfind(kStatsHead, 0), 0u) << report;
    EXPECT_TRUE(closed) << "the keep-alive client must be closed after the report";
    EXPECT_NE(report.find("\nUptime,0,"), std::string::npos);
    EXPECT_NE(report.find("\nDnsRunning,0,"), std::string::npos);
    // With the newline at both ends the row must match whole: one column too many or too few fails
    // as surely as a count other than 0.
    EXPECT_NE(report.find("\nHour,Cached requests,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n"),
              std::string::npos);
    EXPECT_NE(report.find("\nDay of Week,Anon bytes,0,0,0,0,0,0,0\n"), std::string::npos);
    // The report lists the very request that asked for it.
    EXPECT_NE(report.find(",user,http://marrowfen/stats\n"), std::string::npos) << report;
}

// Nothing of these commands reaches another client: not the report, not the
// shutdown; the server goes on serving.
TEST_F(InternalCommandsE2E, OtherClientsWithoutAdminRuleAreRefused) {
    // /Stats is no known command, yet this client gets the refusal and not the "unknown command"
    // page that localhost sees: permission is decided before the name.
    for (const char* path : {"/stats", "/shutdown", "/registerProxy", "/Stats"}) {
        SCOPED_TRACE(path);
        std::string page = askFrom(proxy.port(), "127.0.0.2", command(path));
        EXPECT_EQ(page.rfind("HTTP/1.0 404 Error\r\n", 0), 0u) << page;
        EXPECT_NE(page.find(kNoAccess), std::string::npos);
    }
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(askFrom(proxy.port(), "127.0.0.1", command("/ping")), "HTTP/1.0 200 Ok\n\npinged\n");
}

TEST_F(InternalCommandsE2E, UnknownAndOverlongPaths) {
    for (const std::string& path : {std::string("/Stats"), std::string("/stats/"), "/" + std::string(10000, 'x')}) {
        SCOPED_TRACE(path.substr(0, 20));
        std::string page = askFrom(proxy.port(), "127.0.0.1", command(path));
        // Only the first 100 characters are required, for the long path the slash and 99 x, so the
        // page may cut the rest. Shorter paths are compared whole.
        EXPECT_NE(page.find("unknown command :" + path.substr(0, 100)), std::string::npos) << page.substr(0, 300);
    }
    EXPECT_TRUE(proxy.running());
}

// The access log gets the proxied exchange that follows the commands, and
// nothing of the commands themselves.
TEST_F(InternalCommandsE2E, CommandsWriteNoAccessLogLine) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    for (const char* path : {"/ping", "/stats", "/unknown"}) {
        askFrom(proxy.port(), "127.0.0.1", command(path));
    }
    askFrom(proxy.port(), "127.0.0.2", command("/stats"));
    ASSERT_NE(exchange(proxy.port(), "GET " + origin.url("/after") + " HTTP/1.0\r\n\r\n").find("hello"),
              std::string::npos);
    // The line for /after serves as a marker: once it has arrived, the log is taken to be far
    // enough along to show lines of the earlier commands.
    ASSERT_TRUE(waitFor([&] { return proxy.accessLog().find("/after") != std::string::npos; })) << proxy.accessLog();
    EXPECT_EQ(proxy.accessLog().find("marrowfen"), std::string::npos) << proxy.accessLog();
}

TEST(InternalCommandsE2EConfig, AdminRuleGrantsAnotherClient) {
    ProxyServer proxy(
        "<?php\n$config = array(\n  \"access\" => array(\n"
        "    array(array(\"User IP\", \"is\", \"127.0.0.2\"), \"Admin\", \"\"),\n"
        "    array(array(\"User IP\", \"is\", \"127.0.0.3\"), \"Block\", \"\"),\n"
        "    array(array(\"User IP\", \"is\", \"127.0.0.3\"), \"Admin\", \"\"),\n"
        "  ),\n);\n?>\n");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_EQ(askFrom(proxy.port(), "127.0.0.2", command("/stats")).rfind(kStatsHead, 0), 0u);
    EXPECT_NE(askFrom(proxy.port(), "127.0.0.3", command("/stats")).find(kNoAccess), std::string::npos);
    EXPECT_NE(askFrom(proxy.port(), "127.0.0.4", command("/stats")).find(kNoAccess), std::string::npos);
}

// The shutdown reply comes first; the counters are saved and come back after
// a restart while the uptime starts again.
TEST(InternalCommandsE2EShutdown, CountersSurviveARestart) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string request = "GET " + origin.url("/a") + " HTTP/1.0\r\n\r\n";
    ASSERT_NE(exchange(proxy.port(), request).find("hello"), std::string::npos);
    // The counters may lag behind the reply, so the report is polled. A missing line gives -1 and
    // just keeps the wait going.
    ASSERT_TRUE(waitFor([&] {
        return reportValue(askFrom(proxy.port(), "127.0.0.1", command("/stats")), "Total,Total requests,") >= 1;
    }));

    EXPECT_EQ(askFrom(proxy.port(), "127.0.0.1", command("/shutdown")),
              "HTTP/1.0 200 Ok\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
              "<html><body>Shutting down proxy...</body></html>");
    // The file is read only after the process has exited, when the save must be complete.
    EXPECT_EQ(proxy.waitExit(), 0);
    std::string saved = proxy.cacheFile("server.info");
    ASSERT_EQ(saved.size(), 4u * 568u);
    // The explicit length is needed because the bytes start with NUL, where a plain C string would
    // end.
    EXPECT_EQ(saved.substr(0, 4), std::string("\x00\x00\x02\x34", 4));

    // The same object is started again so that the new process finds the saved file; the port is
    // asked for afresh afterwards.
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string report = askFrom(proxy.port(), "127.0.0.1", command("/stats"));
    EXPECT_GE(reportValue(report, "Total,Total requests,"), 1);
    EXPECT_GT(reportValue(report, "Total,Total bytes,"), 0);
    // This lower bound rejects the -1 of a missing line, which the upper bound alone would let
    // through.
    EXPECT_GE(reportValue(report, "Uptime,0,"), 0);
    EXPECT_LT(reportValue(report, "Uptime,0,"), 60);
}

TEST(InternalCommandsE2EShutdown, DamagedStatisticsFileStartsFromZero) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"short", std::string("\x00\x00\x02", 3)},
        {"wrong length", std::string("\x00\x00\x02\x35", 4) + std::string(564, '\x01')},
        {"noise", std::string("\x7f\x13\xa0\x55\x01\x02\x03\x04\x05\x06\x07\x08\x09", 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServer proxy;
        // Written before the start, since the file has to be in place when the proxy loads its
        // counters. The "wrong length" case differs from a saved file's first four bytes by one
        // and is filled with nonzero bytes, so counters taken from it would not read 0.
        proxy.writeCacheFile("server.info", c.bytes);
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        std::string report = askFrom(proxy.port(), "127.0.0.1", command("/stats"));
        // Exactly 0 also demands that the line is present, and shows that the /stats request is
        // not yet counted in its own report.
        EXPECT_EQ(reportValue(report, "Total,Total requests,"), 0) << report.substr(0, 400);
        EXPECT_TRUE(proxy.running());
    }
}

}  // namespace
}  // namespace e2e
