#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "http/response_head.h"
#include "relay_fixture.h"

namespace {

struct HeadCase {
    const char* name;
    std::vector<std::string> lines;
    int status;
    int64_t contentLength;  // after the head has ended
    bool noWrite;
    bool chunked;
    bool peerPage;
    bool lastModified;
};

const HeadCase kHeads[] = {
    {"cacheable", {"HTTP/1.1 200 OK\r", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r", "Content-Length: 1234\r"},
     200, 1234, false, false, false, true},
    {"partial content is not stored", {"HTTP/1.1 206 Partial Content\r", "Content-Length: 10\r"}, 206, 10, true, false, false, false},
    {"private", {"HTTP/1.1 200 OK\r", "Cache-Control: max-age=60, private\r"}, 200, -1, true, false, false, false},
    {"no-store", {"HTTP/1.1 200 OK\r", "cache-control: no-store\r"}, 200, -1, true, false, false, false},
    {"no-cache", {"HTTP/1.0 200 OK", "CACHE-CONTROL: no-cache"}, 200, -1, true, false, false, false},
    {"public", {"HTTP/1.1 200 OK\r", "Cache-Control: public\r"}, 200, -1, false, false, false, false},
    {"directive values are matched in lower case only", {"HTTP/1.1 200 OK\r", "Cache-Control: Private\r"}, 200, -1, false, false, false, false},
    {"chunked in any case of the name", {"HTTP/1.1 200 OK\r", "TRANSFER-ENCODING: chunked\r"}, 200, 1, false, true, false, false},
    {"chunked wins over a length", {"HTTP/1.1 200 OK\r", "Content-Length: 50\r", "Transfer-Encoding: gzip, chunked\r"}, 200, 1, false, true, false, false},
    {"other coding", {"HTTP/1.1 200 OK\r", "Transfer-Encoding: identity\r"}, 200, -1, false, false, false, false},
    {"length with spaces", {"HTTP/1.1 200 OK\r", "content-length: \t 77\r"}, 200, 77, false, false, false, false},
    {"length zero", {"HTTP/1.1 200 OK\r", "Content-Length: 0\r"}, 200, 0, false, false, false, false},
    {"length past 32 bits", {"HTTP/1.1 200 OK\r", "Content-Length: 99999999999\r"}, 200, 99999999999, false, false, false, false},
    {"length beyond 64 bits is unknown", {"HTTP/1.1 200 OK\r", "Content-Length: 99999999999999999999\r"}, 200, -1, false, false, false, false},
    {"204 has no body", {"HTTP/1.1 204 No Content\r"}, 204, 0, true, false, false, false},
    {"304 has no body", {"HTTP/1.1 304 Not Modified\r"}, 304, 0, true, false, false, false},
    {"101 relays until either side ends", {"HTTP/1.1 101 Switching Protocols\r"}, 101, -1, true, false, false, false},
    {"announced length of a 304 ignored", {"HTTP/1.1 304 Not Modified\r", "Content-Length: 5\r"}, 304, 0, true, false, false, false},
    {"chunked 204 has no body", {"HTTP/1.1 204 No Content\r", "Transfer-Encoding: chunked\r"}, 204, 0, true, false, false, false},
    {"peer page", {"HTTP/1.0 404 Error\r", "Anon-Proxy: message\r"}, 404, -1, true, false, true, false},
    {"similar names are other headers", {"HTTP/1.1 200 OK\r", "X-Content-Length: 5\r", "Expires-Soon: x\r", "Anon-Proxy-Authorization: 1\r"},
     200, -1, false, false, false, false},
};

class HeldHead : public RelayPair {
protected:
    std::string heldHead() const {
        const ByteBuffer& b = upstream->forwardHeaders;
        return b.data ? std::string(b.data + b.start, (size_t)(b.end - b.start)) : "";
    }
};

class ResponseHead : public HeldHead, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(ResponseHead, SettlesLengthAndStoreDecision) {
    const HeadCase& t = GetParam();
    for (const std::string& line : t.lines) {
        std::string text = line;
        ASSERT_EQ(1, handleResponseLine(upstream, text.data())) << line;
        upstream->headerLines++;
    }
    EXPECT_EQ(1, finishResponseHead(upstream));
    EXPECT_EQ(t.status, upstream->status);
    EXPECT_EQ(t.contentLength, upstream->contentLength);
    EXPECT_EQ(t.noWrite, (upstream->flags & CF_NO_WRITE) != 0);
    EXPECT_EQ(t.chunked, (upstream->flags & CF_CHUNKED) != 0);
    EXPECT_EQ(t.peerPage, (upstream->peerFlags & PF_PEER_PAGE) != 0);
    EXPECT_EQ(t.lastModified, upstream->lastModified[0] != '\0');
    // The head is held as the origin wrote it until its end; only then does
    // it go to the client (with the proxy's own word on the connection).
    std::string relayed;
    for (const std::string& line : t.lines) relayed += line + "\n";
    EXPECT_EQ(relayed, heldHead());
    EXPECT_EQ("", unsent(client));
}

INSTANTIATE_TEST_SUITE_P(Heads, ResponseHead, ::testing::ValuesIn(kHeads), [](const auto& info) { return caseName(info.param.name); });

using ResponseHeadErrors = HeldHead;

TEST_F(ResponseHeadErrors, MalformedStatusLinesGiveTheBadGatewayPage) {
    for (const char* text : {"garbage\r", "HTTP/1.1200 OK\r", "HTTP/1.1 20 OK\r", "HTTP/x.1 200 OK\r", "\r", "",
                             "http/1.1 200 OK\r", "HTTP/1.1 2000 OK\r", "HTTP/1.99999999999 200 OK\r"}) {
        SCOPED_TRACE(text);
        bufferFree(&client->out);
        std::string line = text;
        EXPECT_EQ(0, handleResponseLine(upstream, line.data()));
        std::string page = unsent(client);
        EXPECT_EQ(0u, page.find("HTTP/1.0 502 Bad Gateway\r\n")) << page;
        EXPECT_NE(std::string::npos, page.find("bad header from web server"));
    }
    for (const char* text : {"HTTP/1.1 200 OK\r", "HTTP/1.0 404\r", "HTTP/2.0 204 No Content"}) {
        std::string line = text;
        EXPECT_EQ(1, handleResponseLine(upstream, line.data())) << text;
    }
}

// A length too large to track is relayed until the origin closes (above);
// one without digits leaves the body's end unknown.
TEST_F(ResponseHeadErrors, LengthWithoutDigitsGivesTheBadGatewayPage) {
    for (const char* text : {"Content-Length: abc\r", "Content-Length: -1\r", "Content-Length: +5\r", "Content-Length:\r"}) {
        SCOPED_TRACE(text);
        bufferFree(&client->out);
        bufferFree(&upstream->forwardHeaders);
        upstream->headerLines = 0;
        std::string status = "HTTP/1.1 200 OK\r";
        ASSERT_EQ(1, handleResponseLine(upstream, status.data()));
        upstream->headerLines++;
        std::string line = text;
        EXPECT_EQ(0, handleResponseLine(upstream, line.data()));
        std::string page = unsent(client);
        EXPECT_EQ(0u, page.find("HTTP/1.0 502 Bad Gateway\r\n")) << page;
        EXPECT_NE(std::string::npos, errorLogText().find("bad content length from web server: " + line.substr(0, line.size() - 1)))
            << errorLogText();
    }
}

TEST_F(ResponseHeadErrors, UnreadableDatesAreLoggedAndRelayed) {
    std::string status = "HTTP/1.1 200 OK\r";
    handleResponseLine(upstream, status.data());
    upstream->headerLines = 1;
    std::string lastModified = "Last-Modified: yesterday-ish\r";
    std::string expires = "Expires: soonday\r";
    EXPECT_EQ(1, handleResponseLine(upstream, lastModified.data()));
    EXPECT_EQ(1, handleResponseLine(upstream, expires.data()));
    EXPECT_EQ('\0', upstream->lastModified[0]);
    EXPECT_EQ('\0', upstream->expires[0]);
    std::string log = errorLogText();
    EXPECT_NE(std::string::npos, log.find("problem with parsing last-modified date: yesterday-ish, url:http://example.test/page\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("problem with parsing expires date: soonday, url:http://example.test/page\n"));
    EXPECT_EQ(status + "\n" + lastModified + "\n" + expires + "\n", heldHead());
}

TEST_F(ResponseHeadErrors, AnswerToHeadHasNoBody) {
    upstream->method = "HEAD";
    for (const char* text : {"HTTP/1.1 200 OK\r", "Content-Length: 1234\r", "Transfer-Encoding: chunked\r"}) {
        std::string line = text;
        handleResponseLine(upstream, line.data());
        upstream->headerLines++;
    }
    EXPECT_EQ(1, finishResponseHead(upstream));
    EXPECT_EQ(0, upstream->contentLength);
    EXPECT_EQ(0u, upstream->flags & CF_CHUNKED);
}

TEST_F(ResponseHeadErrors, InterimAnswerLeavesTheStoreDecisionToTheRealOne) {
    std::string line = "HTTP/1.1 100 Continue\r";
    EXPECT_EQ(1, handleResponseLine(upstream, line.data()));
    EXPECT_TRUE(isInterimResponse(upstream));
    EXPECT_EQ(0u, upstream->flags & CF_NO_WRITE);
}

}  // namespace
