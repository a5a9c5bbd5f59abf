// The daemon's two logs across starts, and the access-log lines of real exchanges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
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

// Reads up to each separator, so empty parts between separators are kept, but nothing follows a
// trailing one: "a\n" gives one part, and an empty text gives none. The line counts below rely on
// this. An empty last field would be dropped the same way.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

// An HTTP/1.1 connection stays open by default, so the request asks for it to be closed after the
// one answer.
std::string get(int proxyPort, const std::string& url) {
    return e2e::exchange(proxyPort, "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(Logs, StartEmptiesTheErrorLogAndAppendsToTheAccessLog) {
    ProxyServer proxy;
    // Both logs are given old content before the start, which is what tells emptying a file from
    // appending to it.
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
    // The piece after the final newline is not counted, so one complete line gives exactly one
    // element.
    ASSERT_EQ(lines.size(), 1u) << proxy.accessLog();
    std::vector<std::string> fields = split(lines[0], '\t');
    ASSERT_EQ(fields.size(), 10u) << lines[0];
    EXPECT_THAT(fields[0], MatchesRegex("[0-9a-f]+"));
    EXPECT_THAT(fields[2], MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    EXPECT_THAT(fields[5], MatchesRegex("[0-9]+\\.[0-9]{3}"));
    // Fields with a changing value were matched by pattern above; these must match exactly. "5" is
    // the length of "hello", the address comes without its port, and the URL /a/b?secret=1 is cut
    // at the question mark.
    EXPECT_THAT(std::vector<std::string>({fields[3], fields[4], fields[6], fields[7], fields[8], fields[9]}),
                ElementsAre("", "5", "200", "GET", origin.address(), origin.url("/a/b")));
    // Searches the whole log, which also covers fields[1], the one field not checked above.
    EXPECT_THAT(proxy.accessLog(), Not(HasSubstr("secret")));
}

TEST(Logs, FailedConnectIsLoggedWithThePageStatus) {
    int closedPort = freePort();
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string url = "http://127.0.0.2:" + std::to_string(closedPort) + "/none";

    std::string page = get(proxy.port(), url);
    EXPECT_THAT(page, StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
    ASSERT_TRUE(waitFor([&] { return !proxy.accessLog().empty(); })) << proxy.errorLog();
    std::vector<std::string> fields = split(split(proxy.accessLog(), '\n').at(0), '\t');
    ASSERT_EQ(fields.size(), 10u);
    std::string pageBytes = std::to_string(page.size() - page.find("\r\n\r\n") - 4);
    EXPECT_THAT(std::vector<std::string>({fields[4], fields[6], fields[7], fields[9]}),
                ElementsAre(pageBytes, "502", "GET", url));
}

TEST(Logs, InternalCommandLeavesNoLine) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_THAT(get(proxy.port(), "http://marrowfen/ping"), HasSubstr("pinged"));
    // An ordinary exchange after the internal one serves as a marker: when its line is there and
    // is the only one, the ping left none.
    EXPECT_THAT(get(proxy.port(), origin.url("/after")), HasSubstr("hello"));
    ASSERT_TRUE(waitFor([&] { return !proxy.accessLog().empty(); })) << proxy.errorLog();
    // The count is taken after the daemon has ended, so that a line still held back would be
    // included.
    ASSERT_EQ(proxy.stop(), 0);
    std::vector<std::string> lines = split(proxy.accessLog(), '\n');
    ASSERT_EQ(lines.size(), 1u) << proxy.accessLog();
    EXPECT_THAT(lines[0], HasSubstr(origin.url("/after")));
}

TEST(Logs, AccessLogIsRotatedBySize) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    // A limit of 10 is shorter than one line, so the log rotates with every exchange. With
    // "maxLogRotate" at 2 the highest number is 2, which makes three old files: /one moves from .0
    // to .1 to .2 as /two and /three follow.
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

// What each kind of exchange leaves in the access log, on disk within a
// second: the cache word, the body bytes the client got (a page of ours
// counted, chunk framing not), the status it was told and where the
// request went ("-": nowhere).
TEST(Logs, EachKindOfExchangeIsLoggedAsTheClientSawIt) {
    const std::string stored =
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Expires: Thu, 31 Dec 2037 23:59:59 GMT\r\n";
    StandInOrigin origin([&](const std::string& request) {
        if (request.find(" /chunked ") != std::string::npos) {
            return OriginReply{
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
        }
        if (request.find(" /stored ") != std::string::npos)
            return OriginReply{httpResponse("stored page", "HTTP/1.1 200 OK", stored)};
        return OriginReply{httpResponse("hello", "HTTP/1.1 200 OK", "Cache-Control: no-store\r\n")};
    });
    ProxyServer proxy(
        "<?php $c = array('access' => array("
        "array(array('Url Path', 'is', '/refused'), 'Block', 'No')"
        ")); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    const std::string port = std::to_string(origin.port());
    const std::string closed = std::to_string(freePort());
    auto pageBytes = [](const std::string& answer) {
        return std::to_string(answer.size() - answer.find("\r\n\r\n") - 4);
    };
    // A tunnel ends with its connection: the client takes the answer and goes.
    auto opened = [&](const std::string& request, size_t answerBytes) {
        int fd = connectTo(proxy.port());
        std::string answer;
        if (fd < 0) return answer;
        sendAll(fd, request);
        readUpTo(fd, answer, answerBytes);
        close(fd);
        return answer;
    };
    struct Case {
        const char* name;
        std::function<std::string()> run;  // answers what the client received
        std::string url;
        // cache word, bytes (empty: the page's), status, method, destination
        std::vector<std::string> fields;
    } cases[] = {
        {"relayed",
         [&] { return get(proxy.port(), origin.url("/plain")); },
         origin.url("/plain"),
         {"no-write", "5", "200", "GET", origin.address()}},
        {"stored",
         [&] { return get(proxy.port(), origin.url("/stored")); },
         origin.url("/stored"),
         {"write", "11", "200", "GET", origin.address()}},
        {"hit",
         [&] { return get(proxy.port(), origin.url("/stored")); },
         origin.url("/stored"),
         {"unexpired", "11", "200", "GET", "-"}},
        {"chunked",
         [&] { return get(proxy.port(), origin.url("/chunked")); },
         origin.url("/chunked"),
         {"none", "11", "200", "GET", origin.address()}},
        {"refused",
         [&] { return get(proxy.port(), origin.url("/refused")); },
         origin.url("/refused"),
         {"none", "", "403", "GET", "-"}},
        {"local target refused",
         [&] { return get(proxy.port(), "http://127.0.0.1:" + port + "/local"); },
         "http://127.0.0.1:" + port + "/local",
         {"none", "", "403", "GET", "-"}},
        {"page",
         [&] { return get(proxy.port(), "http://127.0.0.2:" + closed + "/gone"); },
         "http://127.0.0.2:" + closed + "/gone",
         {"none", "", "502", "GET", "127.0.0.2"}},
        {"tunnel",
         [&] { return opened("CONNECT 127.0.0.2:" + port + " HTTP/1.1\r\n\r\n", 39); },
         "connect://127.0.0.2:" + port,
         {"none", "0", "200", "CONNECT", "127.0.0.2"}},
        {"socks",
         [&] {
             return opened(bytes({4, 1, origin.port() >> 8, origin.port() & 0xff, 127, 0, 0, 2, 0}), 8);
         },
         "socks://127.0.0.2:" + port,
         {"none", "0", "200", "SOCKS", "127.0.0.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = c.run();
        std::string line;
        // Within a second of the exchange (with room for a loaded machine).
        ASSERT_TRUE(waitFor(
            [&] {
                std::vector<std::string> lines = split(proxy.accessLog(), '\n');
                line.clear();
                for (const std::string& l : lines)
                    if (l.size() > c.url.size() &&
                        l.compare(l.size() - c.url.size() - 1, std::string::npos, "\t" + c.url) == 0)
                        line = l;
                return !line.empty() && (std::string(c.name) != "hit" || line.find("unexpired") != std::string::npos);
            },
            2s))
            << proxy.accessLog();
        std::vector<std::string> f = split(line, '\t');
        ASSERT_EQ(f.size(), 10u) << line;
        std::vector<std::string> expected = c.fields;
        if (expected[1].empty()) expected[1] = pageBytes(answer);
        EXPECT_EQ(std::vector<std::string>({f[1], f[4], f[6], f[7], f[8]}), expected) << line;
    }
}

}  // namespace
}  // namespace e2e
