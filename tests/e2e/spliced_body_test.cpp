// Large uncacheable bodies, which the daemon passes from socket to socket
// without reading them itself: every byte arrives once and in order however
// the body ends and whichever side is slow or leaves early.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

constexpr size_t kBodySize = 3u << 20;
constexpr size_t kPiece = 256u << 10;

// Bytes that differ with their position, so that a lost, doubled or
// reordered piece shows.
std::string patternBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i++) body[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
    return body;
}

std::string get(const std::string& url) {
    return "GET " + url + " HTTP/1.1\r\nHost: origin\r\nProxy-Connection: keep-alive\r\n\r\n";
}

enum class Client {
    Fast,        // reads all as it comes
    Slow,        // a small window, read only once the origin has sent it all
    LeavesEarly  // closes after a quarter of the body
};

struct SpliceCase {
    const char* name;
    size_t size;
    bool withLength;     // Content-Length; else the body ends with the connection
    size_t originSends;  // of the body, before it closes or waits for the next request
    Client client;
};

const SpliceCase kCases[] = {
    {"LengthKeepsTheConnection", kBodySize, true, kBodySize, Client::Fast},
    {"UntilClose", kBodySize, false, kBodySize, Client::Fast},
    // More than the sockets between proxy and client hold.
    {"ClientSlowerThanOrigin", 4 * kBodySize, true, 4 * kBodySize, Client::Slow},
    {"ClientClosesMidBody", kBodySize, true, kBodySize, Client::LeavesEarly},
    {"OriginClosesEarly", kBodySize, true, kBodySize / 3, Client::Fast},
};

// Reads the head, then body bytes into `got` until it holds `wanted` or the
// stream ends.
void readResponse(int fd, std::string& head, std::string& got, size_t wanted) {
    while (head.empty() || got.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (head.empty()) {
            size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head = got.substr(0, end + 4);
            got.erase(0, end + 4);
        }
    }
}

bool peerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 20000) == 1 && recv(fd, &byte, 1, 0) == 0;
}

class SplicedBody : public ::testing::TestWithParam<SpliceCase> {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }
    ProxyServer proxy;
};

TEST_P(SplicedBody, BytesArriveOnceAndInOrder) {
    const SpliceCase& t = GetParam();
    const std::string body = patternBody(t.size);
    std::atomic<bool> originDone{false};
    std::atomic<size_t> originSent{0};
    std::atomic<int> requests{0};
    StandInOrigin origin([&](int fd) {
        std::string pending, request;
        while (readMessage(fd, pending, request, 20s)) {
            if (++requests > 1) {
                sendAll(fd, httpResponse("again", "HTTP/1.1 200 OK", "Cache-Control: no-store\r\n"));
                continue;
            }
            std::string head = t.withLength ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(t.size) + "\r\n"
                                            : "HTTP/1.0 200 OK\r\n";
            if (!sendAll(fd, head + "Cache-Control: no-store\r\n\r\n")) break;
            for (size_t at = 0; at < t.originSends; at = originSent += kPiece)
                if (!sendAll(fd, body.substr(at, std::min(kPiece, t.originSends - at)))) break;
            if (t.originSends < t.size || !t.withLength) break;
        }
        originDone = true;
    });

    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    if (t.client == Client::Slow) {
        int window = 256 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    ASSERT_TRUE(sendAll(fd, get(origin.url("/large"))));
    std::string head, got;
    size_t wanted = t.client == Client::LeavesEarly ? t.size / 4 : t.size;
    if (t.client == Client::Slow) {
        // The body fills the sockets' buffers between proxy and client (a
        // few megabytes), and what follows waits in the proxy's queue.
        readResponse(fd, head, got, 0);
        ASSERT_TRUE(waitFor([&] { return originSent.load() >= 2 * kBodySize; }));
    }
    readResponse(fd, head, got, wanted);
    ASSERT_TRUE(head.starts_with("HTTP/1.")) << head;

    switch (t.client) {
    case Client::LeavesEarly:
        ASSERT_GE(got.size(), wanted);
        EXPECT_TRUE(got == body.substr(0, got.size()));
        close(fd);
        // The origin's connection goes with the client.
        EXPECT_TRUE(waitFor([&] { return originDone.load(); }));
        break;
    case Client::Fast:
    case Client::Slow:
        EXPECT_EQ(t.originSends, got.size());
        EXPECT_TRUE(got == body.substr(0, t.originSends))
            << "first difference at " << std::mismatch(got.begin(), got.end(), body.begin()).first - got.begin();
        if (t.withLength && t.originSends == t.size) {
            // The exchange ended exactly at the body's end: the connection
            // carries the next request.
            ASSERT_TRUE(sendAll(fd, get(origin.url("/next"))));
            std::string pending, next;
            ASSERT_TRUE(readMessage(fd, pending, next, 20s));
            EXPECT_TRUE(next.ends_with("\r\n\r\nagain")) << next;
        } else {
            // A body cut short, or one that ends with the connection (as the
            // client was told), ends the client's connection too.
            if (!t.withLength) {
                EXPECT_NE(std::string::npos, head.find("Connection: close")) << head;
            }
            EXPECT_TRUE(peerClosed(fd));
        }
        close(fd);
        break;
    }
    // Others are served as before.
    std::string pending, answer;
    int other = connectTo(proxy.port());
    ASSERT_TRUE(sendAll(other, get(origin.url("/other"))));
    ASSERT_TRUE(readMessage(other, pending, answer, 20s));
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer.substr(0, 200);
    close(other);
}

INSTANTIATE_TEST_SUITE_P(Ends, SplicedBody, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
