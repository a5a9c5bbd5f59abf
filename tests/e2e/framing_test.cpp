// HTTP/1.1 message framing through the running daemon: where each request
// and each response ends, what follows them, and what the client is told
// about its connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps the connection open for further requests.
StandInOrigin::Responder keepOpen(const std::string& body, const std::string& headers = "") {
    // The lambda takes copies of both strings because it outlives this call, and the arguments are
    // often temporaries built from literals. Each header in `headers` must end in its own CRLF.
    return [body, headers](const std::string&) {
        return OriginReply{httpResponse(body, "HTTP/1.1 200 OK", headers), false};
    };
}

// The URL goes into the request line in absolute form, which is how a proxy learns the target;
// Host is only a fixed "x". `headers` must be empty or end in CRLF, because the blank line that
// ends the head is added directly after it.
std::string get(const std::string& url, const std::string& headers = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Cache files below the program's "data" tree.
size_t cacheFileCount(const std::string& dir) {
    size_t n = 0;
    // A std::function rather than `auto`, so that the lambda can call itself by name for
    // subdirectories. All levels add to the same `n`.
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
        DIR* h = opendir(d.c_str());
        // A directory that cannot be opened counts as empty, so a tree that was never created
        // gives 0.
        if (!h) return;
        while (dirent* e = readdir(h)) {
            std::string name = e->d_name;
            // Following these two entries would make the walk recurse without end.
            if (name == "." || name == "..") continue;
            if (e->d_type == DT_DIR)
                walk(d + "/" + name);
            else
                n++;
        }
        closedir(h);
    };
    walk(dir);
    return n;
}

// True when the peer closes without sending anything more.
bool closesAfter(int fd) {
    // Two questions in turn: did another byte arrive, and if not, is the stream at its end? recv
    // returns 0 only at an orderly end; an open but silent connection gives -1, and MSG_DONTWAIT
    // keeps that case from blocking.
    std::string rest;
    readUpTo(fd, rest, 1, 5s);
    char byte;
    return rest.empty() && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Every test gets its own proxy, started before the test body and checked after it. The helpers
// share one buffer of unread bytes, so they serve one client socket at a time.
class Framing : public ::testing::Test {
protected:
    // The default argument makes this usable as the default constructor that TEST_F needs.
    explicit Framing(const std::string& config = "") : proxy(config) {}

    // A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }

    // A proxy the test did not stop itself must still be running, so a crash fails the test even
    // when every reply looked right. The log check admits newline and 0x20 to 0x7e; bytes from
    // 0x80 up fail whether char is signed or not.
    void TearDown() override {
        if (!proxy.stopped()) {
            EXPECT_TRUE(proxy.running()) << proxy.serverStderr();
        }
        // Every refusal is one readable log line.
        for (char ch : proxy.errorLog()) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << (int)ch;
    }

    // EXPECT rather than ASSERT, since ASSERT macros only work in functions returning void. The
    // caller owns the descriptor and closes it.
    int client() {
        int fd = connectTo(proxy.port());
        EXPECT_GE(fd, 0);
        return fd;
    }

    // Reads one response (head and Content-Length body) from the client socket.
    std::string response(int fd) {
        // Bytes read beyond the end of this message stay in `pending` for the next call, so
        // pipelined replies that arrive together are not lost. A failed read gives "", which then
        // fails the caller's match on the content.
        std::string message;
        if (!readMessage(fd, pending, message)) return "";
        return message;
    }

    std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy.port()); }

    ProxyServer proxy;
    // Bytes received but not yet returned by response(). They belong to one connection: a test
    // that opens several clients in a loop clears this for each new one, or leftovers would be
    // taken for the start of the next reply.
    std::string pending;
};

// Two requests in one write, for two origins: each origin gets only its own
// request, and the answers come back in order.
TEST_F(Framing, PipelinedRequestsAreEachRoutedAndAnsweredInOrder) {
    StandInOrigin first(keepOpen("first"), 2);
    StandInOrigin second(keepOpen("second"), 3);
    int fd = client();
    // The third request goes back to the first origin, so the target has to be chosen per request
    // and not once per connection. The expected bodies are therefore first, second, first.
    ASSERT_TRUE(sendAll(fd, get(first.url("/a")) + get(second.url("/b")) + get(first.url("/c"))));
    EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nfirst"));
    EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nsecond"));
    EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nfirst"));
    close(fd);
    // An ASSERT, because the lines below index into the list of requests.
    ASSERT_EQ(first.requestCount(), 2);
    EXPECT_THAT(first.requests()[0], StartsWith("GET /a HTTP/1.1\r\n"));
    EXPECT_THAT(first.requests()[1], StartsWith("GET /c HTTP/1.1\r\n"));
    ASSERT_EQ(second.requestCount(), 1);
    EXPECT_THAT(second.requests()[0], StartsWith("GET /b HTTP/1.1\r\n"));
    EXPECT_EQ(count(proxy.stopAndReadAccessLog(), "http://"), 3u) << proxy.accessLog();
}

// A body is what its length or its chunks say; what follows is the next request.
TEST_F(Framing, RequestBodiesEndWhereTheySayAndTheRestIsTheNextRequest) {
    StandInOrigin origin(keepOpen("ok"));
    struct {
        const char* name;
        std::string head;
        std::string body;
    } cases[] = {
        {"content length", "Content-Length: 5\r\n", "hello"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"chunked with a trailer", "Transfer-Encoding: chunked\r\n", "2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The origin is shared by all cases, so this marks where the current case's requests
        // begin.
        int before = origin.requestCount();
        int fd = client();
        pending.clear();
        std::string post = "POST " + origin.url("/form") + " HTTP/1.1\r\nHost: x\r\n" + t.head + "\r\n" + t.body;
        // Both requests go out in one write, so only the framing of the POST tells where the GET
        // begins.
        ASSERT_TRUE(sendAll(fd, post + get(origin.url("/next"))));
        EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nok"));
        EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nok"));
        close(fd);
        // The stand-in reads Content-Length bodies only: compare the stream.
        ASSERT_TRUE(waitFor([&] {
            std::string all;
            std::vector<std::string> seen = origin.requests();
            for (size_t i = (size_t)before; i < seen.size(); i++) all += seen[i];
            return all.find("GET /next") != std::string::npos;
        }));
        std::string all;
        std::vector<std::string> seen = origin.requests();
        for (size_t i = (size_t)before; i < seen.size(); i++) all += seen[i];
        EXPECT_THAT(all, StartsWith("POST /form HTTP/1.1\r\n"));
        // The chunk framing must arrive unchanged. In the trailer case the body is 20 bytes, "2",
        // "hi", "0", "X-T: 1" and the blank line with their CRLFs, and the GET must start at the
        // very next byte.
        size_t body = all.find("\r\n\r\n") + 4;
        EXPECT_EQ(all.substr(body, t.body.size()), t.body);
        EXPECT_THAT(all.substr(body + t.body.size()), StartsWith("GET /next HTTP/1.1\r\n"));
    }
}

// Requests whose head or end could be read two ways never reach the origin:
// a page, one escaped log line, then the connection closes. Each carries a
// request behind it that an origin reading leniently would see.
TEST_F(Framing, AmbiguousRequestsGetTheBadRequestPageAndClose) {
    proxy.expectLog("Bad request: ");
    StandInOrigin origin(keepOpen("never"));
    std::string smuggled = get(origin.url("/smuggled"));
    std::string head = "GET " + origin.url("/p") + " HTTP/1.1\r\n";
    std::string post = "POST " + origin.url("/p") + " HTTP/1.1\r\nHost: x\r\n";
    std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct {
        const char* name;
        std::string bytes;
        const char* status = "HTTP/1.0 400 Bad Request\r\n";
    } cases[] = {
        {"length and chunks", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: 44\r\n\r\n" + smuggled},
        {"length not a number", post + "Content-Length: 4, 4\r\n\r\nabcd" + smuggled},
        {"length with a sign", post + "Content-Length: +4\r\n\r\nabcd" + smuggled},
        {"carriage return in the request line", "GET " + origin.url("/echo") + "\rX-Inj: 1 HTTP/1.1\r\n\r\n"},
        {"NUL in the request line",
         std::string("GET ") + origin.url("/n") + std::string("\0\x01 HTTP/1.1\r\n\r\n", 16)},
        {"blank before the colon", head + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"bare carriage return in a header", head + "X-A: 1\rContent-Length: 40\r\n\r\n" + smuggled},
        {"NUL in a header", head + std::string("X-A: 1\0b\r\n\r\n", 12) + smuggled},
        {"obs-fold", head + "X-A: 1\r\n Content-Length: 40\r\n\r\n" + smuggled},
        {"name outside the token set", head + "X\"Host\": evil\r\n\r\n" + smuggled},
        {"coding list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"two coding lines",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"chunk data without its CRLF", chunked + "5\r\nhelloXX0\r\n\r\n" + smuggled},
        {"chunk data with a bare LF", chunked + "5\r\nhello\n0\r\n\r\n" + smuggled},
        {"blank before a chunk size", chunked + " 5\r\nhello\r\n0\r\n\r\n" + smuggled},
        {"extra blank in the request line", "GET  " + origin.url("/p") + " HTTP/1.1\r\n\r\n"},
        {"blank inside the target", "GET " + origin.url("/a b") + " HTTP/1.1\r\n\r\n"},
        {"target over 64 KB", "GET " + origin.url("/" + std::string(70000, 'a')) + " HTTP/1.1\r\n\r\n",
         "HTTP/1.0 414 URI Too Long\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        int fd = client();
        ASSERT_TRUE(sendAll(fd, t.bytes));
        std::string page;
        readUpTo(fd, page, 100000, 5s);
        EXPECT_THAT(page, StartsWith(t.status));
        EXPECT_THAT(page, HasSubstr("Connection: close\r\n"));
        EXPECT_TRUE(closesAfter(fd));
        close(fd);
    }
    EXPECT_EQ(origin.requestCount(), 0);
    size_t n = sizeof cases / sizeof cases[0];
    EXPECT_TRUE(waitFor([&] { return count(proxy.errorLog(), "Bad request: ") == n; }, 3s)) << proxy.errorLog();
}

// A body split anywhere is still checked: chunk data whose CRLF is wrong in
// a later read is refused, and nothing of that read reaches the origin.
TEST_F(Framing, ChunkFramingIsCheckedAcrossReads) {
    proxy.expectLog("Bad request: chunk data not followed by CRLF");
    std::atomic<int> bytes{0};
    StandInOrigin origin(StandInOrigin::Script([&](int fd) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) bytes += static_cast<int>(n);
    }));
    int fd = client();
    std::string head = "POST " + origin.url("/p") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, head + "5\r\nhello"));
    ASSERT_TRUE(waitFor([&] { return bytes.load() > 0; }));
    int before = bytes.load();
    ASSERT_TRUE(sendAll(fd, "X\r\n0\r\n\r\n" + get(origin.url("/smuggled"))));
    std::string page;
    readUpTo(fd, page, 100000, 5s);
    EXPECT_THAT(page, StartsWith("HTTP/1.0 400 Bad Request\r\n"));
    EXPECT_TRUE(closesAfter(fd));
    close(fd);
    EXPECT_EQ(bytes.load(), before);
}

// The origin hears the host the rules and the cache saw: one Host line made
// from the URL, whatever Host lines the client sent.
TEST_F(Framing, TheUrlDecidesTheHostTheOriginHears) {
    StandInOrigin origin(keepOpen("ok"));
    std::string host = "Host: " + origin.address() + ":" + std::to_string(origin.port()) + "\r\n";
    struct {
        const char* name;
        std::string headers;
    } cases[] = {
        {"none", ""},
        {"another site", "Host: blocked.example\r\n"},
        {"two of them", "Host: a.example\r\nhost: b.example\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        int before = origin.requestCount();
        int fd = client();
        pending.clear();
        ASSERT_TRUE(sendAll(fd, "GET " + origin.url("/h") + " HTTP/1.1\r\n" + t.headers + "Accept: */*\r\n\r\n"));
        EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nok"));
        close(fd);
        ASSERT_EQ(origin.requestCount(), before + 1);
        EXPECT_EQ(origin.requests().back(), "GET /h HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n");
    }
}

// Hop-by-hop fields end at the proxy in both directions: those the
// Connection line names, TE, Trailer, Upgrade and Proxy-Authenticate.
TEST_F(Framing, HopByHopFieldsStopAtTheProxyBothWays) {
    StandInOrigin origin(keepOpen("ok",
                                  "Connection: X-Origin-Hop\r\nX-Origin-Hop: 1\r\nTrailer: X-Sum\r\n"
                                  "Upgrade: h2c\r\nProxy-Authenticate: Basic\r\nTE: trailers\r\nX-Kept: 2\r\n"));
    int fd = client();
    ASSERT_TRUE(sendAll(fd, "GET " + origin.url("/h") +
                                " HTTP/1.1\r\nX-Client-Hop: 1\r\nConnection: x-client-hop, TE\r\nTE: trailers\r\n"
                                "Trailer: X-Sum\r\nUpgrade: h2c\r\nProxy-Authenticate: Basic\r\nX-Kept: 1\r\n\r\n"));
    std::string reply = response(fd);
    close(fd);
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    for (const char* name : {"X-Origin-Hop", "Trailer", "Upgrade", "Proxy-Authenticate", "TE:", "Connection: X"})
        EXPECT_THAT(head, Not(HasSubstr(name))) << head;
    EXPECT_THAT(head, HasSubstr("X-Kept: 2\r\n"));
    ASSERT_EQ(origin.requestCount(), 1);
    std::string request = origin.requests()[0];
    EXPECT_EQ(request, "GET /h HTTP/1.1\r\nHost: " + origin.address() + ":" + std::to_string(origin.port()) +
                           "\r\nX-Kept: 1\r\n\r\n");
}

// A Connection line that names a framing field does not take it away: the
// next hop reads the body as the proxy does.
TEST_F(Framing, FramingFieldsStayWhateverConnectionNames) {
    StandInOrigin origin(keepOpen("ok", "Connection: Content-Length, Transfer-Encoding\r\n"));
    int fd = client();
    ASSERT_TRUE(sendAll(fd, "POST " + origin.url("/p") +
                                " HTTP/1.1\r\nConnection: content-length\r\nContent-Length: 5\r\n\r\nhello" +
                                get(origin.url("/next"))));
    std::string first = response(fd);
    EXPECT_THAT(first, HasSubstr("Content-Length: 2\r\n"));
    EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nok"));
    close(fd);
    ASSERT_TRUE(origin.waitForRequests(2));
    EXPECT_THAT(origin.requests()[0], HasSubstr("\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_THAT(origin.requests()[1], StartsWith("GET /next HTTP/1.1\r\n"));
}

// Origin answers whose body could be framed two ways get the page while
// nothing has reached the client, and nothing is stored; with chunks and a
// length the chunks decide. Each case then asks once more on the same
// connection, which must not be out of step.
TEST_F(Framing, AmbiguousResponsesGetTheBadGatewayPage) {
    proxy.expectLog("bad header from web server: ");
    const std::string dated = "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"two lengths", dated + "Content-Length: 3\r\nContent-Length: 12\r\n\r\nabcHTTP/1.1 2"},
        {"length not a number", dated + "Content-Length: 3, 3\r\n\r\nabc"},
        {"length with a sign", dated + "Content-Length: +3\r\n\r\nabc"},
        {"xchunked", dated + "Transfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"coding list", dated + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"two coding lines", dated + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        StandInOrigin origin(StandInOrigin::fixed(t.reply));
        bool closed = false;
        std::string page = exchange(proxy.port(), get(origin.url("/bad"), "Connection: close\r\n"), 20s, "", &closed);
        EXPECT_THAT(page, StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
        EXPECT_THAT(page, HasSubstr("bad header from web server"));
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(cacheFileCount(proxy.cacheDir() + "/data"), 0u);

    std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
    StandInOrigin chunked(StandInOrigin::Script([&](int fd) {
        std::string held, request;
        while (readMessage(fd, held, request))
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    }));
    int fd = client();
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(sendAll(fd, get(chunked.url("/c"))));
        std::string got;
        readUpTo(fd, got, 1);
        while (got.find("0\r\n\r\n") == std::string::npos && !got.empty()) readUpTo(fd, got, got.size() + 1, 5s);
        EXPECT_THAT(got, Not(HasSubstr("Content-Length")));
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), chunks);
    }
    close(fd);
}

// An Anon-Proxy header from an ordinary origin changes nothing: the body
// and its length stay as sent, and the next answer on the connection is
// whole.
TEST_F(Framing, AnonProxyHeaderFromAnOriginChangesNothing) {
    proxy.stop();
    proxy.writeConfig("<?php $config = array('ourUrl' => 'http://front.example/mf/'); ?>");
    ASSERT_TRUE(proxy.start());
    StandInOrigin origin(keepOpen("<html>page</html>", "Anon-Proxy: message\r\n"));
    int fd = client();
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(sendAll(fd, get(origin.url("/p"))));
        std::string reply = response(fd);
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "<html>page</html>");
        EXPECT_THAT(reply, Not(HasSubstr("base href")));
    }
    EXPECT_EQ(pending, "");
    close(fd);
}

// Port 86638 is above 65535. Cut down to 16 bits it would become 21102, a valid port, so the
// number has to be rejected before it is narrowed. The page must name the refused scheme or URL,
// and the connection must then close.
TEST_F(Framing, OtherSchemesAndImpossiblePortsAreRefusedWithAPage) {
    proxy.expectLog("Unsupported scheme: ftp://127.0.0.2/file");
    proxy.expectLog("Bad url: http://127.0.0.2:86638/");
    struct {
        std::string url;
        const char* page;
    } cases[] = {
        {"ftp://127.0.0.2/file", "Unsupported scheme: ftp"},
        {"http://127.0.0.2:86638/", "Bad url: http://127.0.0.2:86638/"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.url);
        bool closed = false;
        std::string page = exchange(proxy.port(), get(t.url), 10s, "", &closed);
        EXPECT_THAT(page, HasSubstr(t.page));
        EXPECT_TRUE(closed);
    }
}

// An origin that sends more than it announced: the client gets exactly the
// announced body, the excess never reaches it, and the next request goes
// out on a fresh connection.
TEST_F(Framing, ResponseEndsAtItsLengthAndTheExcessIsDropped) {
    // Atomic because the responder runs on another thread while the test waits in response(). Only
    // the first request gets the oversized reply.
    std::atomic<int> served{0};
    StandInOrigin origin([&](const std::string&) {
        if (served++ == 0) {
            std::string second = httpResponse("never asked for");
            // Ten bytes are announced, followed by 990 more and then a complete second response.
            // If the connection were reused, that response could be taken for the answer to the
            // next request.
            return OriginReply{
                "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" + std::string(990, 'x') + second, false};
        }
        return OriginReply{httpResponse("second"), false};
    });
    int fd = client();
    ASSERT_TRUE(sendAll(fd, get(origin.url("/1"))));
    std::string first = response(fd);
    EXPECT_THAT(first, HasSubstr("\r\n\r\n0123456789"));
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "0123456789");
    ASSERT_TRUE(sendAll(fd, get(origin.url("/2"))));
    std::string second = response(fd);
    EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "second");
    // Nothing may be left after the second reply; surplus bytes from the first would end up here
    // or in front of it.
    EXPECT_EQ(pending, "");
    close(fd);
    // One connection per request: the one with unread excess was not used again.
    EXPECT_EQ(origin.connectionCount(), 2);
}

// Bad origin answers never reach the client raw.
TEST_F(Framing, BadResponseHeadsGetTheBadGatewayPage) {
    proxy.expectLog("bad status line from web server: ");
    proxy.expectLog("head too long: aborting: ");
    // The last head is 2 MiB (2 << 20 bytes) of a single line.
    struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"no status line", "\r\n\r\nbody"},
        {"status line without a code", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok"},
        {"head beyond the limit", "HTTP/1.1 200 OK\r\n" + std::string(2 << 20, 'h') + "\r\n\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        StandInOrigin origin(StandInOrigin::fixed(t.reply));
        bool closed = false;
        std::string page = exchange(proxy.port(), get(origin.url("/bad")), 20s, "", &closed);
        EXPECT_THAT(page, StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
        EXPECT_THAT(page, HasSubstr("bad header from web server"));
        // The page must stay small, which shows that the oversized head was not passed on with it.
        EXPECT_LT(page.size(), 10000u);
        EXPECT_TRUE(closed);
    }
}

// A chunk size that is not a number ends the transfer: the client sees it
// cut, and nothing is stored to be served again.
TEST_F(Framing, ChunkSizeThatIsNotHexadecimalAbortsAndStoresNothing) {
    // The first chunk is valid, so "hello" may already be on its way to the client when "ZZZZ" is
    // read. An error page is no longer possible then; cutting the transfer is the only signal
    // left.
    StandInOrigin origin(StandInOrigin::fixed(
        "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\nZZZZ\r\ngarbage\r\n0\r\n\r\n"));
    CommandResult r = runCommand({"curl", "-s", "--max-time", "20", "-x", proxyAddress(), origin.url("/chunks")});
    // curl reports an error because the body ended without its final zero-size chunk.
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(proxy.waitForLog("bad chunk size: aborting: " + origin.url("/chunks"))) << proxy.errorLog();
    // Waiting for the access log entry makes sure the request is finished before the cache files
    // are counted.
    EXPECT_TRUE(waitFor([&] { return proxy.accessLog().find(origin.url("/chunks")) != std::string::npos; }));
    EXPECT_EQ(cacheFileCount(proxy.cacheDir() + "/data"), 0u);
}

// The origin's word on its own connection is not the client's; the proxy
// says what it will do.
TEST_F(Framing, ConnectionHeadersSayWhatTheProxyDoes) {
    StandInOrigin origin(
        keepOpen("body", "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nProxy-Connection: x\r\n"));
    struct {
        const char* name;
        std::string request;
        const char* said;  // the proxy's own line, or none
        bool stays;
    } cases[] = {
        {"HTTP/1.1 stays by default", "GET " + origin.url("/") + " HTTP/1.1\r\n\r\n", nullptr, true},
        // Whenever the proxy closes after the answer, the answer says so.
        {"HTTP/1.1 with close", "GET " + origin.url("/") + " HTTP/1.1\r\nConnection: Close\r\n\r\n",
         "Connection: close\r\n", false},
        {"HTTP/1.0 closes by default", "GET " + origin.url("/") + " HTTP/1.0\r\n\r\n", "Connection: close\r\n", false},
        {"HTTP/1.0 with keep-alive", "GET " + origin.url("/") + " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n",
         "Connection: keep-alive\r\n", true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        int fd = client();
        pending.clear();
        ASSERT_TRUE(sendAll(fd, t.request));
        std::string reply = response(fd);
        EXPECT_THAT(reply, HasSubstr("\r\n\r\nbody"));
        std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        EXPECT_THAT(head, Not(HasSubstr("Keep-Alive: timeout")));
        EXPECT_THAT(head, Not(HasSubstr("Proxy-Connection")));
        EXPECT_EQ(count(head, "onnection:"), t.said ? 1u : 0u) << head;
        if (t.said) {
            EXPECT_THAT(head, HasSubstr(t.said));
        }
        if (t.stays) {
            ASSERT_TRUE(sendAll(fd, t.request));
            EXPECT_THAT(response(fd), HasSubstr("\r\n\r\nbody"));
        } else {
            EXPECT_TRUE(closesAfter(fd));
        }
        close(fd);
    }
}

// curl and a python-requests session reuse one connection to the proxy,
// whether the origin keeps its connections or closes each after a reply.
TEST_F(Framing, CurlAndARequestsSessionReuseTheirConnection) {
    StandInOrigin keeping(keepOpen("kept"), 2);
    StandInOrigin closing(StandInOrigin::fixed(httpResponse("closed", "HTTP/1.1 200 OK", "Connection: close\r\n")), 3);
    // One curl process fetches three URLs: the first opens the connection to the proxy and the
    // other two reuse it, hence the count of 2 below. The bodies are printed back to back.
    CommandResult r = runCommand({"curl", "-v", "-s", "--max-time", "20", "-x", proxyAddress(), keeping.url("/1"),
                                  closing.url("/2"), keeping.url("/3")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "keptclosedkept");
    EXPECT_EQ(count(r.err, "Re-using existing connection"), 2u) << r.err;

    // The session alternates between the two origins for 1000 requests. Only the error count goes
    // to stdout, so that the output can be compared with "0\n"; exceptions go to stderr for the
    // failure message.
    const char* script = R"(
import sys, requests
proxy = sys.argv[1]
urls = sys.argv[2:]
s = requests.Session()
s.proxies = {"http": proxy}
errors = 0
for i in range(1000):
    try:
        r = s.get(urls[i % len(urls)] + "/" + str(i), timeout=10)
        if r.status_code != 200 or r.text not in ("kept", "closed"):
            errors += 1
    except Exception as e:
        errors += 1
        print(repr(e), file=sys.stderr)
print(errors)
)";
    r = runCommand({"python3", "-c", script, "http://" + proxyAddress(), keeping.url(""), closing.url("")}, 120s);
    EXPECT_EQ(r.out, "0\n") << r.err;
    std::string log = proxy.stopAndReadAccessLog();
    // Three requests from curl and 1000 from the session.
    EXPECT_GE(count(log, "\tGET\t"), 1003u);
    // One client connection carried them all.
    std::vector<std::string> clients;
    // Steps from newline to newline and collects the distinct values of the third tab-separated
    // field: from "a\tb\tc\td", two cuts leave "c\td", and the final cut leaves "c". The last
    // newline has no line after it and ends the loop.
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos && at + 1 < log.size(); at++) {
        size_t line = at + 1;
        std::string third = log.substr(line);
        for (int i = 0; i < 2; i++) third = third.substr(third.find('\t') + 1);
        third = third.substr(0, third.find('\t'));
        if (std::find(clients.begin(), clients.end(), third) == clients.end()) clients.push_back(third);
    }
    // Two values are allowed, one for curl and one for the Python session.
    EXPECT_LE(clients.size(), 2u) << log.substr(0, 2000);
}

// The tunnel is confirmed only once its connect succeeded; a failure gets a
// page with a gateway status instead.
TEST_F(Framing, ConnectFailuresAreReportedAsFailures) {
    // SetUp has already started the proxy, so it is stopped for the new host entry and started
    // again.
    proxy.stop();
    proxy.addHost("known.test", "127.0.0.2");
    ASSERT_TRUE(proxy.start());
    // Nothing listens on this port, so a connect to it is refused.
    int refused = freePort();
    struct {
        std::string target;
        const char* status;
    } cases[] = {
        {"127.0.0.2:" + std::to_string(refused), "HTTP/1.0 502 Bad Gateway\r\n"},
        {"nowhere.invalid:443", "HTTP/1.0 502 Bad Gateway\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.target);
        bool closed = false;
        std::string reply = exchange(proxy.port(), "CONNECT " + t.target + " HTTP/1.1\r\n\r\n", 20s, "", &closed);
        EXPECT_THAT(reply, StartsWith(t.status));
        EXPECT_THAT(reply, Not(HasSubstr("Connection established")));
        EXPECT_TRUE(closed);
    }
    // With -p curl sends a CONNECT even for an http URL, and -S lets it print the error despite
    // -s. The 502 in its message shows that a real client recognises the failure.
    CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", "-p", "-x", proxyAddress(),
                                  "http://127.0.0.2:" + std::to_string(refused) + "/"});
    EXPECT_THAT(r.err, HasSubstr("502")) << r.err;
}

// An origin that speaks first: its greeting follows the confirmation, for a
// CONNECT and for a SOCKS connect alike.
TEST_F(Framing, TunnelsToAnOriginThatSpeaksFirstAreConfirmedFirst) {
    // The greeting is sent before anything is read. The loop then discards input until the peer
    // closes, which keeps the tunnel open while the test reads.
    StandInOrigin greeter(StandInOrigin::Script([](int fd) {
        sendAll(fd, "220 hello\r\n");
        char buf[256];
        while (recv(fd, buf, sizeof buf, 0) > 0) {}
    }));
    std::string target = greeter.address() + ":" + std::to_string(greeter.port());
    std::string established = "HTTP/1.0 200 Connection established\r\n\r\n";
    std::string reply5 = std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x02", 10);
    // SOCKS carries the port high byte first: 8080 would be 0x1f 0x90.
    std::string port = {static_cast<char>(greeter.port() >> 8), static_cast<char>(greeter.port() & 0xff)};
    struct {
        const char* name;
        std::string request;
        std::string confirmation;
    } cases[] = {
        {"CONNECT", "CONNECT " + target + " HTTP/1.1\r\n\r\n", established},
        {"SOCKS 5", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x02", 11) + port, reply5 + port},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        int fd = client();
        ASSERT_TRUE(sendAll(fd, t.request));
        std::string got;
        // The greeting is 11 bytes including its CRLF. For SOCKS that makes 12 + 11 = 23 bytes,
        // and a greeting sent ahead of the confirmation would break the exact comparison.
        readUpTo(fd, got, t.confirmation.size() + 11);
        EXPECT_EQ(got, t.confirmation + "220 hello\r\n");
        close(fd);
    }
}

// A 101 answer turns the exchange into a tunnel both ways; the handshake's
// Upgrade and Connection reach the origin.
TEST_F(Framing, SwitchingProtocolsTurnsTheExchangeIntoATunnel) {
    std::string handshake;
    std::atomic<bool> seen{false};
    StandInOrigin socket(StandInOrigin::Script([&](int fd) {
        std::string pending, request;
        if (!readMessage(fd, pending, request)) return;
        handshake = request;
        seen = true;
        sendAll(fd,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        // Echo every frame back, marked as coming from the server.
        std::string frames = pending;
        char buf[4096];
        for (;;) {
            if (!frames.empty()) {
                sendAll(fd, "echo:" + frames);
                frames.clear();
            }
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            frames.assign(buf, static_cast<size_t>(n));
        }
    }));
    int fd = client();
    ASSERT_TRUE(sendAll(fd, "GET " + socket.url("/chat") +
                                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string head;
    readUpTo(fd, head, 1, 10s);
    while (head.find("\r\n\r\n") == std::string::npos && !head.empty()) readUpTo(fd, head, head.size() + 1, 10s);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(head, HasSubstr("Connection: Upgrade\r\n"));
    std::string got = head.substr(head.find("\r\n\r\n") + 4);
    const std::string frame("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);  // masked "Hello"
    for (int round = 0; round < 3; round++) {
        got.clear();
        ASSERT_TRUE(sendAll(fd, frame));
        readUpTo(fd, got, 5 + frame.size());
        EXPECT_EQ(got, "echo:" + frame);
    }
    close(fd);
    ASSERT_TRUE(seen.load());
    EXPECT_THAT(handshake, HasSubstr("\r\nUpgrade: websocket\r\n"));
    EXPECT_THAT(handshake, HasSubstr("\r\nConnection: Upgrade\r\n"));
}

}  // namespace
}  // namespace e2e
