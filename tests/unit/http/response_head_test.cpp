#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "http/response_head.h"
#include "relay_fixture.h"

namespace marrowfen {

namespace {

struct HeadCase {
    const char* name;
    std::vector<std::string> lines;
    const char* status;   // in the access-log line
    std::string body;     // what the origin sends after the head
    bool endsWithBody;    // the exchange is over with those bytes; else it ends when the origin closes
    const char* stored;   // the cache word of the access-log line
    bool closeAnnounced;  // the proxy tells the client that the body ends with the connection
};

// One chunk of three bytes, then the zero chunk that ends the body. It has to stay above kHeads,
// whose rows copy it during start-up initialisation, which follows the order of definition.
const std::string kChunks = "3\r\nabc\r\n0\r\n\r\n";

const HeadCase kHeads[] = {
    {"cacheable",
     {"HTTP/1.1 200 OK\r", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r", "Content-Length: 1234\r"},
     "200",
     std::string(1234, 'b'),
     true,
     "write",
     false},
    {"without a date nothing is stored",
     {"HTTP/1.1 200 OK\r", "Content-Length: 1234\r"},
     "200",
     std::string(1234, 'b'),
     true,
     "none",
     false},
    {"partial content is not stored",
     {"HTTP/1.1 206 Partial Content\r", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r", "Content-Length: 10\r"},
     "206",
     "0123456789",
     true,
     "no-write",
     false},
    {"private", {"HTTP/1.1 200 OK\r", "Cache-Control: max-age=60, private\r"}, "200", "abc", false, "no-write", true},
    {"no-store", {"HTTP/1.1 200 OK\r", "cache-control: no-store\r"}, "200", "abc", false, "no-write", true},
    {"no-cache", {"HTTP/1.0 200 OK", "CACHE-CONTROL: no-cache"}, "200", "abc", false, "no-write", true},
    {"public", {"HTTP/1.1 200 OK\r", "Cache-Control: public\r"}, "200", "abc", false, "none", true},
    {"directive values are matched in lower case only",
     {"HTTP/1.1 200 OK\r", "Cache-Control: Private\r"},
     "200",
     "abc",
     false,
     "none",
     true},
    {"chunked in any case of the name",
     {"HTTP/1.1 200 OK\r", "TRANSFER-ENCODING: chunked\r"},
     "200",
     kChunks,
     true,
     "none",
     false},
    {"length with spaces",
     {"HTTP/1.1 200 OK\r", "content-length: \t 77\r"},
     "200",
     std::string(77, 'b'),
     true,
     "none",
     false},
    {"length zero", {"HTTP/1.1 200 OK\r", "Content-Length: 0\r"}, "200", "", true, "none", false},
    {"length past 32 bits",
     {"HTTP/1.1 200 OK\r", "Content-Length: 99999999999\r"},
     "200",
     std::string(5000, 'b'),
     false,
     "none",
     false},
    {"length beyond 64 bits is unknown",
     {"HTTP/1.1 200 OK\r", "Content-Length: 99999999999999999999\r"},
     "200",
     "abc",
     false,
     "none",
     true},
    {"204 has no body", {"HTTP/1.1 204 No Content\r"}, "204", "", true, "no-write", false},
    {"304 has no body", {"HTTP/1.1 304 Not Modified\r"}, "304", "", true, "no-write", false},
    {"101 relays until either side ends",
     {"HTTP/1.1 101 Switching Protocols\r"},
     "101",
     "abc",
     false,
     "no-write",
     false},
    {"announced length of a 304 ignored",
     {"HTTP/1.1 304 Not Modified\r", "Content-Length: 5\r"},
     "304",
     "",
     true,
     "no-write",
     false},
    {"chunked 204 has no body",
     {"HTTP/1.1 204 No Content\r", "Transfer-Encoding: chunked\r"},
     "204",
     "",
     true,
     "no-write",
     false},
    // Only a member's page gets our base address (PF_VIA_PEER, below).
    {"page from elsewhere",
     {"HTTP/1.0 404 Error\r", "Anon-Proxy: message\r"},
     "404",
     "<html>",
     false,
     "no-write",
     true},
    {"similar names are other headers",
     {"HTTP/1.1 200 OK\r", "X-Content-Length: 5\r", "Expires-Soon: x\r", "Anon-Proxy-Authorization: 1\r"},
     "200",
     "abc",
     false,
     "none",
     true},
};

// The exchange runs in a fresh directory with a cache, so that the store
// decision shows as a written copy.
class HeldHead : public RelayPair {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(workDir.enter("head"));
        ASSERT_TRUE(std::filesystem::create_directory("data"));
        RelayPair::SetUp();
    }
    void TearDown() override {
        RelayPair::TearDown();
        workDir.leave();
    }
    // The origin's head lines (each without its line feed), as the upstream
    // reads them on.
    After readLines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            bufferAppend(&upstream->in, line.data(), static_cast<int32_t>(line.size()));
            bufferAppend(&upstream->in, "\n", 1);
        }
        return readResponseHead(upstream).after;
    }
    unit_support::TempWorkDir workDir;
};

class ResponseHead : public HeldHead, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(ResponseHead, SettlesLengthAndStoreDecision) {
    const HeadCase& t = GetParam();
    server->ourUrl = mustStrdup("http://front.example/");
    const std::string eol = t.lines[0].back() == '\r' ? "\r\n" : "\n";
    std::string head;
    for (const std::string& line : t.lines) head += line + "\n";
    // The head is held as the origin wrote it until its end; only then does
    // it go to the client (with the proxy's own word on the connection).
    ASSERT_EQ(1, originSends(head));
    EXPECT_EQ("", unsent(client));
    ASSERT_EQ(1, originSends(eol + t.body));
    std::string expected = head + (t.closeAnnounced ? "Connection: close" + eol : "") + eol + t.body;
    // A large declared body may pass to the client's socket directly.
    EXPECT_EQ(expected, drain(browser) + unsent(client));
    EXPECT_EQ(t.endsWithBody, !loggedExchanges().empty());
    if (!t.endsWithBody) {
        originCloses();
    }
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(t.status, unit_support::logField(lines[0], 7)) << lines[0];
    EXPECT_EQ(t.stored, unit_support::logField(lines[0], 2)) << lines[0];
    free(server->ourUrl);
    server->ourUrl = nullptr;
}

// Test names may hold only letters, digits and underscores and must be unique, so the row names,
// which contain spaces, go through caseName.
INSTANTIATE_TEST_SUITE_P(Heads, ResponseHead, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return caseName(info.param.name); });

using ResponseHeadErrors = HeldHead;

TEST_F(ResponseHeadErrors, MalformedStatusLinesGiveTheBadGatewayPage) {
    for (const char* text : {"garbage\r", "HTTP/1.1200 OK\r", "HTTP/1.1 20 OK\r", "HTTP/x.1 200 OK\r", "\r", "",
                             "http/1.1 200 OK\r", "HTTP/1.1 2000 OK\r", "HTTP/1.99999999999 200 OK\r"}) {
        SCOPED_TRACE(text);
        TearDown();
        SetUp();
        EXPECT_EQ(After::DestroyNow, readLines({text}));
        std::string page = unsent(client);
        EXPECT_EQ(0u, page.find("HTTP/1.0 502 Bad Gateway\r\n")) << page;
        EXPECT_NE(std::string::npos, page.find("bad header from web server"));
    }
    for (const char* text : {"HTTP/1.1 200 OK\r", "HTTP/1.0 404\r", "HTTP/2.0 204 No Content"}) {
        TearDown();
        SetUp();
        EXPECT_EQ(After::Keep, readLines({text})) << text;
    }
}

// A length too large to track is relayed until the origin closes (above);
// one without digits leaves the body's end unknown.
TEST_F(ResponseHeadErrors, LengthWithoutDigitsGivesTheBadGatewayPage) {
    for (const char* text :
         {"Content-Length: abc\r", "Content-Length: -1\r", "Content-Length: +5\r", "Content-Length:\r"}) {
        SCOPED_TRACE(text);
        TearDown();
        SetUp();
        std::string line = text;
        EXPECT_EQ(After::DestroyNow, readLines({"HTTP/1.1 200 OK\r", line}));
        std::string page = unsent(client);
        EXPECT_EQ(0u, page.find("HTTP/1.0 502 Bad Gateway\r\n")) << page;
        EXPECT_NE(std::string::npos,
                  errorLogText().find("bad header from web server: Content-Length is not a number: " +
                                      line.substr(0, line.size() - 1)))
            << errorLogText();
    }
}

// A head whose body could be framed two ways gets the page while nothing
// has gone to the client, and nothing is stored.
TEST_F(ResponseHeadErrors, AmbiguousFramingGivesTheBadGatewayPage) {
    struct {
        std::vector<std::string> lines;
        const char* logged;
    } cases[] = {
        {{"Content-Length: 5\r", "Content-Length: 6\r"}, "differing Content-Length values"},
        {{"Content-Length: 5, 6\r"}, "Content-Length is not a number"},
        {{"Content-Length: 5 5\r"}, "Content-Length is not a number"},
        {{"Transfer-Encoding: xchunked\r"}, "Transfer-Encoding other than chunked"},
        {{"Transfer-Encoding: gzip, chunked\r"}, "Transfer-Encoding other than chunked"},
        {{"Transfer-Encoding: identity\r"}, "Transfer-Encoding other than chunked"},
        {{"Transfer-Encoding: chunked\r", "Transfer-Encoding: chunked\r"}, "more than one Transfer-Encoding"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lines.back());
        TearDown();
        SetUp();
        std::vector<std::string> lines = {"HTTP/1.1 200 OK\r"};
        lines.insert(lines.end(), k.lines.begin(), k.lines.end());
        EXPECT_EQ(After::DestroyNow, readLines(lines));
        std::string page = unsent(client);
        EXPECT_EQ(0u, page.find("HTTP/1.0 502 Bad Gateway\r\n")) << page;
        EXPECT_NE(std::string::npos, errorLogText().find(std::string("bad header from web server: ") + k.logged))
            << errorLogText();
        EXPECT_EQ(0, upstream->flags & CF_CACHE_WRITE);
    }
}

// With chunks and a length the chunks decide: the length line goes, in
// whichever order the two came.
TEST_F(ResponseHeadErrors, ChunksWinOverALengthWhichIsDropped) {
    for (std::string lines : {"Content-Length: 50\r\nTransfer-Encoding: chunked\r\n",
                              "Transfer-Encoding: Chunked\r\nContent-Length: 50\r\n"}) {
        SCOPED_TRACE(lines);
        TearDown();
        SetUp();
        const std::string head = "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" + lines;
        ASSERT_EQ(1, originSends(head + "\r\n" + kChunks));
        std::string sent = unsent(client);
        EXPECT_EQ(std::string::npos, sent.find("Content-Length")) << sent;
        EXPECT_EQ(kChunks, sent.substr(sent.find("\r\n\r\n") + 4));
        std::vector<std::string> logged = loggedExchanges();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ("write", unit_support::logField(logged[0], 2)) << logged[0];
    }
}

// An unreadable date is logged and relayed, and counts as absent: without
// a modification date no copy is kept, without an expiry one is.
TEST_F(ResponseHeadErrors, UnreadableDatesAreLoggedAndRelayed) {
    struct {
        std::string dates;
        const char* logged;
        const char* stored;
    } cases[] = {
        {"Last-Modified: yesterday-ish\r\n",
         "problem with parsing last-modified date: yesterday-ish, url:http://example.test/page\n", "none"},
        {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: soonday\r\n",
         "problem with parsing expires date: soonday, url:http://example.test/page\n", "write"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dates);
        // Each row gets a new relay pair, directory and logs. The framework has already called
        // SetUp and will call TearDown after the last row, so the calls stay paired.
        TearDown();
        SetUp();
        const std::string head = "HTTP/1.1 200 OK\r\n" + k.dates + "Content-Length: 3\r\n\r\n";
        ASSERT_EQ(1, originSends(head + "abc"));
        EXPECT_NE(std::string::npos, errorLogText().find(k.logged)) << errorLogText();
        // Relayed byte for byte, the unreadable date included. The known length of 3 means that no
        // Connection line is added.
        EXPECT_EQ(head + "abc", unsent(client));
        std::vector<std::string> lines = loggedExchanges();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(k.stored, unit_support::logField(lines[0], 2)) << lines[0];
    }
}

// The exchange is over with the head, whatever length it announces.
TEST_F(ResponseHeadErrors, AnswerToHeadHasNoBody) {
    upstream->method = "HEAD";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(1, originSends(head));
    // With chunks the length is dropped, as for any answer.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", unsent(client));
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("0", unit_support::logField(lines[0], 5)) << lines[0];
}

TEST_F(ResponseHeadErrors, InterimAnswerLeavesTheStoreDecisionToTheRealOne) {
    EXPECT_EQ(After::Keep, readLines({"HTTP/1.1 100 Continue\r"}));
    EXPECT_TRUE(isInterimResponse(upstream));
    ASSERT_EQ(1, originSends("\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("200", unit_support::logField(lines[0], 7)) << lines[0];
    EXPECT_EQ("none", unit_support::logField(lines[0], 2)) << lines[0];
}

}  // namespace

}  // namespace marrowfen
