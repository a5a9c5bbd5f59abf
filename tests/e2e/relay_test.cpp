// Response bodies relayed by the running daemon: lengths, chunking, bodies
// that end with the connection, keep-alive, and clients that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }

    void TearDown() override {
        if (!proxy.stopped()) {
            EXPECT_TRUE(proxy.running()) << proxy.serverStderr();
        }
    }

    // curl through the proxy; bodies go to standard output.
    CommandResult curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {
            "curl", "-s", "-S", "--max-time", "20", "-x", "127.0.0.1:" + std::to_string(proxy.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    }

    // A raw client connection to the proxy.
    int openClient() {
        int fd = connectTo(proxy.port());
        EXPECT_GE(fd, 0);
        return fd;
    }

    ProxyServer proxy;
};

std::string getThrough(const std::string& url, bool keepAlive) {
    return "GET " + url + " HTTP/1.1\r\nHost: origin\r\n" + (keepAlive ? "Proxy-Connection: keep-alive\r\n" : "") +
           "\r\n";
}

struct ResponseCase {
    const char* name;
    std::string reply;
    bool closes;  // the origin ends the body by closing
    std::string body;
    std::string code;
};

const ResponseCase kResponses[] = {
    {"ContentLength", httpResponse("hello"), false, "hello", "200"},
    {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
     false, "hello world", "200"},
    {"ContentLengthZero", httpResponse(""), false, "", "200"},
    {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, "", "204"},
    {"NotModified", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", false, "", "304"},
    {"ContinueThenAnswer", "HTTP/1.1 100 Continue\r\n\r\n" + httpResponse("ok"), false, "ok", "200"},
    {"DelimitedByClose", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true, "until the end",
     "200"},
};

class ResponseKinds : public RelayTest, public ::testing::WithParamInterface<ResponseCase> {};

// Two requests of a client that asked for keep-alive: the connection carries
// the second one only when the first response's end was known.
TEST_P(ResponseKinds, CompleteAndKeptAliveOnlyWithAKnownLength) {
    const ResponseCase& t = GetParam();
    StandInOrigin origin([&](const std::string&) { return OriginReply{t.reply, t.closes}; });
    CommandResult r = curl({"-H", "Proxy-Connection: keep-alive", "-w", "|%{http_code} %{num_connects}\n",
                            origin.url("/1"), origin.url("/2")});
    EXPECT_EQ(0, r.status) << r.err;
    std::string second = t.closes ? "1" : "0";
    EXPECT_EQ(t.body + "|" + t.code + " 1\n" + t.body + "|" + t.code + " " + second + "\n", r.out);
    // The end of the first response was seen: the second request was parsed
    // as a request of its own, not relayed as part of a body.
    EXPECT_THAT(proxy.stopAndReadAccessLog(), HasSubstr(origin.url("/2")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResponseKinds, ::testing::ValuesIn(kResponses),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer to HEAD announces a length but carries no body: it is complete
// at its empty line, and the connection carries the next request.
TEST_F(RelayTest, AnswerToHeadEndsWithItsHead) {
    StandInOrigin origin([](const std::string&) {
        return OriginReply{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false};
    });
    CommandResult r = curl({"-I", "-o", "/dev/null", "-o", "/dev/null", "-H", "Proxy-Connection: keep-alive", "-w",
                            "%{http_code} %{num_connects}\n", origin.url("/1"), origin.url("/2")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("200 1\n200 0\n", r.out);
    // The second request was parsed as a request of its own, not relayed
    // as part of a body.
    EXPECT_THAT(proxy.stopAndReadAccessLog(), HasSubstr(origin.url("/2")));
}

// The origin sends a chunked body in pieces and waits, before each next
// piece, until the client has received everything so far: every cut is then
// a separate read in the proxy.
class PacedOrigin {
public:
    explicit PacedOrigin(std::vector<std::string> pieces, std::string second)
        : pieces_(std::move(pieces)), second_(std::move(second)), origin_([this](int fd) { serve(fd); }) {}

    std::string url() const { return origin_.url("/paced"); }

    void received(size_t bytes) {
        std::lock_guard<std::mutex> g(mutex_);
        received_ = bytes;
        changed_.notify_all();
    }

    int connectionCount() const { return origin_.connectionCount(); }

private:
    void serve(int fd) {
        std::string pending, request;
        if (!readMessage(fd, pending, request)) return;
        size_t sent = 0;
        for (const std::string& piece : pieces_) {
            sendAll(fd, piece);
            sent += piece.size();
            std::unique_lock<std::mutex> g(mutex_);
            if (!changed_.wait_for(g, 10s, [&] { return received_ >= sent; })) return;
        }
        // The upstream connection is reused for the client's next request.
        if (readMessage(fd, pending, request)) sendAll(fd, second_);
    }

    std::vector<std::string> pieces_;
    std::string second_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t received_ = 0;
    StandInOrigin origin_;
};

TEST_F(RelayTest, ChunkedBodyCutAtAwkwardPlacesEndsExactlyAtItsEnd) {
    // Cuts: inside a size line, inside chunk data, between the CR and LF after
    // a chunk's data, after the last chunk's size line, inside the trailer.
    std::vector<std::string> pieces = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
        "0\r\n0123456",
        "789abcdef\r",
        "\n3\r\nxyz\r\n0\r\n",
        "Trailer-Field: 1\r",
        "\n\r\n",
    };
    std::string response;
    for (const std::string& piece : pieces) response += piece;
    std::string next = httpResponse("next");
    PacedOrigin origin(pieces, next);

    int fd = openClient();
    sendAll(fd, getThrough(origin.url(), true));
    std::string got;
    size_t expected = 0;
    for (const std::string& piece : pieces) {
        expected += piece.size();
        readUpTo(fd, got, expected);
        ASSERT_EQ(response.substr(0, expected), got);
        origin.received(got.size());
    }
    // Had the proxy taken the body as ended too early or too late, the next
    // response would not follow on the same connection.
    sendAll(fd, getThrough(origin.url(), true));
    readUpTo(fd, got, response.size() + next.size());
    EXPECT_EQ(response + next, got);
    EXPECT_EQ(1, origin.connectionCount());
    // Both exchanges are logged, the client still connected.
    std::string log = proxy.stopAndReadAccessLog();
    size_t logged = 0;
    for (size_t at = log.find(origin.url()); at != std::string::npos; at = log.find(origin.url(), at + 1)) logged++;
    EXPECT_EQ(logged, 2u) << log;
    close(fd);
}

// Every header but the origin's word on its own connection arrives as sent;
// the proxy's own word closes the head.
TEST_F(RelayTest, ResponseHeadReachesTheClientUnchanged) {
    std::string head = "HTTP/1.1 200 Fine\nx-odd:  spaced \r\nSet-Cookie: a=b\r\n";
    std::string reply = head + "Connection: close\r\nContent-Length: 3\n\nabc";
    StandInOrigin origin(StandInOrigin::fixed(reply));
    std::string request = "GET " + origin.url("/raw") + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(head + "Content-Length: 3\nConnection: close\n\nabc", exchange(proxy.port(), request));
}

TEST_F(RelayTest, StatusLineWithoutSpaceGetsThePage) {
    StandInOrigin origin(StandInOrigin::fixed("garbage\r\n\r\nbody"));
    proxy.expectLog("bad status line from web server: garbage");
    CommandResult r = curl({"-w", "|%{http_code}", origin.url("/bad")});
    EXPECT_NE(std::string::npos, r.out.find("bad header from web server")) << r.out;
    EXPECT_TRUE(r.out.ends_with("|502")) << r.out;
}

TEST_F(RelayTest, LargeDownloadArrivesWhole) {
    std::string body;
    body.reserve(40u << 20);
    for (unsigned i = 0; body.size() < (40u << 20); i++) body += std::to_string(i * 2654435761u) + "\n";
    StandInOrigin origin(StandInOrigin::fixed(httpResponse(body)));
    CommandResult r = curl({"--max-time", "120", origin.url("/large")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(body.size(), r.out.size());
    EXPECT_TRUE(body == r.out);
}

TEST_F(RelayTest, ClientLeavingMidResponseClosesTheUpstreamAndLogsTheExchange) {
    std::atomic<bool> upstreamClosed{false};
    StandInOrigin origin([&](int fd) {
        std::string pending, request;
        if (!readMessage(fd, pending, request)) return;
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(200000, 'b'));
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 20000) == 1 && recv(fd, buf, sizeof buf, 0) > 0) {}
        upstreamClosed = true;
    });
    int fd = openClient();
    sendAll(fd, getThrough(origin.url("/leaving"), true));
    std::string got;
    readUpTo(fd, got, 1000);
    ASSERT_GE(got.size(), 1000u);
    close(fd);
    EXPECT_TRUE(waitFor([&] { return upstreamClosed.load(); }));
    EXPECT_TRUE(waitFor([&] { return proxy.accessLog().find(origin.url("/leaving")) != std::string::npos; }))
        << proxy.accessLog();
}

// A body cut short by the origin cannot be followed by another response on
// the same client connection: the client sees the short body, then the end.
TEST_F(RelayTest, OriginClosingMidBodyClosesTheClientToo) {
    std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b";
    StandInOrigin origin(StandInOrigin::fixed(cut));
    int fd = openClient();
    sendAll(fd, getThrough(origin.url("/cut"), true));
    std::string got;
    readUpTo(fd, got, 1000);  // returns at the end of the stream
    EXPECT_EQ(cut, got);
    char byte;
    EXPECT_EQ(0, recv(fd, &byte, 1, MSG_DONTWAIT));
    close(fd);
}

// While one exchange is under way, other clients send garbage, stop in the
// middle of a head, never end their head, or send an endless line; the
// exchange completes and the proxy serves new requests.
TEST_F(RelayTest, MisbehavingClientsDoNotDisturbOthers) {
    proxy.expectLog("Bad request: NUL in the head: ");
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    StandInOrigin slow([&](int fd) {
        std::string pending, request;
        if (!readMessage(fd, pending, request)) return;
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
        std::unique_lock<std::mutex> g(mutex);
        if (changed.wait_for(g, 20s, [&] { return go; })) sendAll(fd, "-last");
    });
    int waiting = openClient();
    sendAll(waiting, getThrough(slow.url("/slow"), false));
    std::string got;
    readUpTo(waiting, got, 1);
    ASSERT_FALSE(got.empty());

    std::string garbage;
    for (int i = 0; i < 5000; i++) garbage += static_cast<char>((i * 7919) % 256);
    std::vector<std::string> bad = {garbage, "GET http://127.0.0.2/ HTTP/1.1\r\nHost: a", "\r\n\r\n\r\n",
                                    std::string("\x05\x01", 2), std::string("\x04\x01\x00", 3)};
    // A request body that stops half-way, its client gone.
    StandInOrigin upload(StandInOrigin::fixed(httpResponse("never")), 3);
    bad.push_back("POST " + upload.url("/upload") + " HTTP/1.1\r\nContent-Length: 1000\r\n\r\npartial");
    for (const std::string& bytes : bad) {
        int fd = openClient();
        sendAll(fd, bytes);
        close(fd);
    }
    int unfinished = openClient();
    sendAll(unfinished, "GET http://127.0.0.2/ HTTP/1.1\r\nX-Never: ends");
    int endless = openClient();
    std::string line(64 * 1024, 'x');
    bool cut = false;
    for (int i = 0; i < 40 && !cut; i++) cut = !sendAll(endless, line);
    std::string rest;
    readUpTo(endless, rest, 1);  // the proxy drops the connection

    {
        std::lock_guard<std::mutex> g(mutex);
        go = true;
        changed.notify_all();
    }
    // The connection stays open: read until the body is whole, not until silence.
    for (size_t before = 0; got.find("first-last") == std::string::npos && got.size() != before;) {
        before = got.size();
        readUpTo(waiting, got, before + 1);
    }
    EXPECT_NE(std::string::npos, got.find("\r\n\r\nfirst-last")) << got;
    close(waiting);
    close(unfinished);
    close(endless);

    StandInOrigin after(StandInOrigin::fixed(httpResponse("still here")));
    CommandResult r = curl({after.url("/after")});
    EXPECT_EQ("still here", r.out) << r.err;
    EXPECT_TRUE(proxy.waitForLog("head too long: aborting: ")) << readFile(proxy.errorLog());
}

}  // namespace
}  // namespace e2e
