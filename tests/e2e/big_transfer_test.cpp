// Transfers past the 32-bit limits: a tunnel and a body with a declared
// length of about 3 GB, relayed whole and logged with their real sizes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

// Past 2 GiB and 4 GiB would not add anything: the sign bit is what broke.
constexpr int64_t kBigSize = 3000000000LL;

// Only a hung relay is silent this long; a loaded sanitizer build can pause
// for many seconds in the middle of the 3 GB.
constexpr int kSilenceMs = 60000;

// Large zero-filled writes: the test measures correctness, not the origin.
bool sendZeros(int fd, int64_t count) {
    static const std::vector<char> zeros(1 << 20, '\0');
    while (count > 0) {
        size_t n = (size_t)std::min<int64_t>(count, (int64_t)zeros.size());
        ssize_t sent = send(fd, zeros.data(), n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        count -= sent;
    }
    return true;
}

// Reads and drops exactly `count` bytes (or until end of stream when count
// is negative); answers the number read.
int64_t drain(int fd, int64_t count) {
    std::vector<char> buffer(1 << 20);
    int64_t total = 0;
    while (count < 0 || total < count) {
        size_t want = count < 0 ? buffer.size() : (size_t)std::min<int64_t>(count - total, (int64_t)buffer.size());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kSilenceMs) <= 0) break;
        ssize_t n = recv(fd, buffer.data(), want, 0);
        if (n <= 0) break;
        total += n;
    }
    return total;
}

// Reads a head up to its empty line; bytes after it are left in the socket
// only when the head came alone, so callers send heads in their own writes.
std::string readHead(int fd) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kSilenceMs) <= 0 || recv(fd, &ch, 1, 0) != 1) break;
        head += ch;
    }
    return head;
}

class BigTransferTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }

    // The access log is complete once the server has stopped.
    std::string accessLogAfterStop() {
        EXPECT_EQ(0, proxy.stop());
        return proxy.accessLog();
    }

    ProxyServer proxy;
};

TEST_F(BigTransferTest, TunnelPast2GiBIsRelayedAndLoggedWithItsSize) {
    StandInOrigin origin([](int fd) {
        sendZeros(fd, kBigSize);
        shutdown(fd, SHUT_WR);
    });
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    std::string target = origin.address() + ":" + std::to_string(origin.port());
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ("HTTP/1.0 200 Connection established\r\n\r\n", readHead(fd));
    EXPECT_EQ(kBigSize, drain(fd, -1));
    close(fd);
    std::string log = accessLogAfterStop();
    EXPECT_NE(std::string::npos, log.find("\t" + std::to_string(kBigSize) + "\t")) << log;
    EXPECT_EQ(std::string::npos, log.find("\t-")) << log;
}

TEST_F(BigTransferTest, BodyPast2GiBWithContentLengthKeepsTheClientAlive) {
    StandInOrigin origin([](int fd) {
        std::string pending, request;
        if (!readMessage(fd, pending, request, 20s)) return;
        sendAll(fd, "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(kBigSize) +
                        "\r\n\r\n");
        if (!sendZeros(fd, kBigSize)) return;
        if (!readMessage(fd, pending, request, 20s)) return;
        sendAll(fd, httpResponse("again"));
    });
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    auto get = [&](const std::string& path) {
        return "GET " + origin.url(path) + " HTTP/1.1\r\nHost: origin\r\nProxy-Connection: keep-alive\r\n\r\n";
    };
    ASSERT_TRUE(sendAll(fd, get("/big")));
    std::string head = readHead(fd);
    EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(kBigSize))) << head;
    EXPECT_EQ(kBigSize, drain(fd, kBigSize));

    // The same connection carries the next request.
    ASSERT_TRUE(sendAll(fd, get("/small")));
    std::string pending, second;
    ASSERT_TRUE(readMessage(fd, pending, second, 20s));
    EXPECT_NE(std::string::npos, second.find("\r\n\r\nagain")) << second;
    close(fd);

    std::string log = accessLogAfterStop();
    EXPECT_NE(std::string::npos, log.find("\t" + std::to_string(kBigSize) + "\t")) << log;
    EXPECT_EQ(std::string::npos, log.find("incomplete")) << log;
}

}  // namespace
}  // namespace e2e
