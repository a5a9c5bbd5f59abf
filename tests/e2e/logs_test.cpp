// The daemon's two logs across starts, and the access-log lines of real exchanges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

std::string get(int proxyPort, const std::string& url) {
    return e2e::exchange(proxyPort, "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(Logs, StartEmptiesTheErrorLogAndAppendsToTheAccessLog) {
    ProxyServer proxy;
    proxy.writeCacheFile("marrowfen.log", "message of the previous run\n");
    proxy.writeCacheFile("access.log", "line of the previous run\n");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_EQ(proxy.stop(), 0) << proxy.serverStderr();

    EXPECT_THAT(proxy.errorLog(), Not(HasSubstr("previous run")));
    EXPECT_THAT(proxy.accessLog(), StartsWith("line of the previous run\n"));
}

TEST(Logs, ExchangeGivesOneLineOfTenFieldsWithoutTheQuery) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello", "HTTP/1.1 200 OK", "Cache-Control: no-store\r\n")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    EXPECT_THAT(get(proxy.port(), origin.url("/a/b?secret=1")), HasSubstr("hello"));
    // The first line after start is flushed at once.
    ASSERT_TRUE(waitFor([&] { return !proxy.accessLog().empty(); })) << proxy.errorLog();
    std::vector<std::string> lines = split(proxy.accessLog(), '\n');
    ASSERT_EQ(lines.size(), 1u) << proxy.accessLog();
    std::vector<std::string> fields = split(lines[0], '\t');
    ASSERT_EQ(fields.size(), 10u) << lines[0];
    EXPECT_THAT(fields[0], MatchesRegex("[0-9a-f]+"));
    EXPECT_THAT(fields[2], MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    EXPECT_THAT(fields[5], MatchesRegex("[0-9]+\\.[0-9]{3}"));
    EXPECT_THAT(std::vector<std::string>({fields[3], fields[4], fields[6], fields[7], fields[8], fields[9]}),
                ElementsAre("", "5", "200", "GET", origin.address(), origin.url("/a/b")));
    EXPECT_THAT(proxy.accessLog(), Not(HasSubstr("secret")));
}

TEST(Logs, FailedConnectIsLoggedWithThePageStatus) {
    int closedPort = freePort();
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string url = "http://127.0.0.2:" + std::to_string(closedPort) + "/none";

    EXPECT_THAT(get(proxy.port(), url), StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
    ASSERT_TRUE(waitFor([&] { return !proxy.accessLog().empty(); })) << proxy.errorLog();
    std::vector<std::string> fields = split(split(proxy.accessLog(), '\n').at(0), '\t');
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_THAT(std::vector<std::string>({fields[4], fields[6], fields[7], fields[9]}),
                ElementsAre("0", "502", "GET", url));
}

TEST(Logs, InternalCommandLeavesNoLine) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_THAT(get(proxy.port(), "http://marrowfen/ping"), HasSubstr("pinged"));
    EXPECT_THAT(get(proxy.port(), origin.url("/after")), HasSubstr("hello"));
    ASSERT_TRUE(waitFor([&] { return !proxy.accessLog().empty(); })) << proxy.errorLog();
    ASSERT_EQ(proxy.stop(), 0);
    std::vector<std::string> lines = split(proxy.accessLog(), '\n');
    ASSERT_EQ(lines.size(), 1u) << proxy.accessLog();
    EXPECT_THAT(lines[0], HasSubstr(origin.url("/after")));
}

TEST(Logs, AccessLogIsRotatedBySize) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    ProxyServer proxy("\"maxLogFileSize\" \"10\" \"maxLogRotate\" \"2\"");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    for (const char* path : {"/one", "/two", "/three"})
        EXPECT_THAT(get(proxy.port(), origin.url(path)), HasSubstr("hello"));
    ASSERT_EQ(proxy.stop(), 0);

    // Every line exceeds the limit, so each one ends up in a numbered file.
    EXPECT_EQ(proxy.accessLog(), "");
    EXPECT_THAT(proxy.cacheFile("access.log.0"), HasSubstr(origin.url("/three")));
    EXPECT_THAT(proxy.cacheFile("access.log.1"), HasSubstr(origin.url("/two")));
    EXPECT_THAT(proxy.cacheFile("access.log.2"), HasSubstr(origin.url("/one")));
}

}  // namespace
}  // namespace e2e
