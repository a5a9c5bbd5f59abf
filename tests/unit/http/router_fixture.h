#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "access/access_rule.h"
#include "base/byte_buffer.h"
#include "base/string_table.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "http/request_parser.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/framed_body.h"
#include "unit/support/observed.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

// A listening socket on a loopback address other than 127.0.0.1.
struct Listener {
    // An IPv6 address ("::1") too; bound fails the test when it cannot be.
    explicit Listener(const char* address = "127.0.0.2") {
        EXPECT_TRUE(parseIpAddress(address, &addr)) << address;
        sockaddr_storage a{};
        socklen_t n = toSockaddr(addr, 0, &a);
        fd = socket(a.ss_family, SOCK_STREAM, 0);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 16) == 0;
        EXPECT_TRUE(bound) << address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        uint16_t netPort = 0;
        fromSockaddr(reinterpret_cast<sockaddr*>(&a), &addr, &netPort);
        port = ntohs(netPort);
    }
    ~Listener() {
        for (int a : accepted) close(a);
        close(fd);
    }
    // Waits for the next connection; false when none arrives.
    bool acceptOne() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        int a = accept(fd, nullptr, nullptr);
        if (a < 0) return false;
        accepted.push_back(a);
        return true;
    }
    std::string url(const char* rest) const {
        char text[128];
        snprintf(text, sizeof text, "http://127.0.0.2:%d%s", port, rest);
        return text;
    }
    int fd;
    int port;
    IpAddress addr;
    bool bound = false;
    std::vector<int> accepted;
};

// True when the peer of socket fd closes its end (after whatever it sent).
inline bool closedByPeer(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        char bytes[4096];
        ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) return n == 0;
    }
}

// A bare server record and helpers that play the relay engine's part:
// head lines are handed over one by one and counted.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = new ServerState{};
        server->listenFd = -1;
        server->peerListenFd = -1;
        server->port = 8080;
        server->localhostAddr = ipv4Address(htonl(INADDR_LOOPBACK));
        unit_support::openLoopbackTargets(*server);
        unit_support::captureAccessLog(*server);
    }

    void TearDown() override {
        while (server->connections != nullptr) destroyConnection(server->connections);
        tableClear(&server->dnsCache);
        freeRules(*server);
        free(server->pidFile);
        free(server->ourUrl);
        free(server->userAuthCmd);
        unit_support::releaseAccessLog(*server);
        delete server;
    }

    Connection* newClient() {
        Connection* c = newConnection(*server, nullptr);
        c->remoteAddr = ipv4Address(htonl(0x7f000002));
        return c;
    }

    // Feeds head lines (without their line feed) as a client sends them, and
    // has the client read on in its head; answers 0 when it is to be destroyed.
    static int feed(Connection* c, std::initializer_list<const char*> lines) {
        for (const char* line : lines) {
            bufferAppend(&c->in, line, static_cast<int32_t>(strlen(line)));
            bufferAppend(&c->in, "\n", 1);
        }
        return readRequestHead(c).after == After::Keep ? 1 : 0;
    }

    bool alive(const Connection* c) const {
        for (const Connection* r = server->connections; r != nullptr; r = r->next)
            if (r == c) return true;
        return false;
    }

    // The upstream's answer has all its body, as its last byte would leave it.
    static void answerEnds(Connection* c) {
        Connection* s = c->partner;
        ASSERT_NE(s, nullptr);
        s->framer = framedAfter(BodyFramer::length(s->framer.bodyBytes()), s->framer.bodyBytes());
        endOfBodyCheck(s);
    }

    // What the loop does next with the client: what it has queued goes out
    // to a browser, and the records marked for closing are closed. Answers
    // whether the browser's connection is still open; c is null once the
    // record is gone.
    bool staysOpen(Connection*& c) {
        int ends[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        c->fd = ends[0];
        for (int pass = 0; pass < 3 && alive(c); pass++) {
            for (int round = 0; round < 100 && alive(c); round++) {
                bool drained = outputDrained(c);
                if (writeHandler(c) == After::DestroyNow) {
                    destroyConnection(c);
                    break;
                }
                unit_support::peerHasClosed(ends[1]);  // reads what arrived
                if (drained) break;
            }
            unit_support::runClosePass(*server);
        }
        bool open = !unit_support::peerHasClosed(ends[1]);
        close(ends[1]);
        if (!alive(c)) c = nullptr;
        return open;
    }

    // The access-log lines of the exchanges that have ended.
    std::vector<std::string> loggedExchanges() { return unit_support::accessLogLines(*server); }

    static std::string unread(const ByteBuffer& b) {
        if (b.data == nullptr) return {};
        return std::string(b.data + b.start, static_cast<size_t>(b.end - b.start));
    }

    ServerState* server = nullptr;
};

// The same, working in a fresh temporary directory (cache files, config).
class InTempDirTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(workDir.enter("router"));
        dir = workDir.path();
    }
    void TearDown() override {
        RecordTest::TearDown();
        workDir.leave();
    }

    unit_support::TempWorkDir workDir;
    std::string dir;
};

}  // namespace marrowfen
