#pragma once
// A client record and its server-side partner, each on one end of a
// socketpair, so that the relay's handlers run on real descriptors while the
// test plays the browser and the origin at the other ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/must_alloc.h"
#include "base/string_table.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/observed.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

// A test name from a case's description.
inline std::string caseName(const char* description) {
    std::string name;
    for (const char* p = description; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

class RelayPair : public ::testing::Test {
protected:
    void SetUp() override {
        server = new ServerState{};
        server->listenFd = -1;
        server->peerListenFd = -1;
        server->errorLog = tmpfile();
        unit_support::captureAccessLog(*server);
        unit_support::openLoopbackTargets(*server);
        client = newConnection(*server, nullptr);
        upstream = upstreamOf(newConnection(*server, client));
        client->fd = openPair(&browser);
        upstream->fd = openPair(&origin);
        // An HTTP/1.1 client: its connection stays unless a response ends it.
        client->flags |= CF_KEEP_ALIVE;
        client->method = "GET";
        upstream->method = "GET";
        client->url = mustStrdup("http://example.test/page");
        upstream->url = mustStrdup("http://example.test/page");
        // The request head was read and routed: the client relays, the
        // upstream waits for its response head.
        client->headRead = true;
        upstream->headRead = false;
    }

    void TearDown() override {
        while (server->connections) destroyConnection(server->connections);
        if (browser >= 0) close(browser);
        if (origin >= 0) close(origin);
        tableClear(&server->dnsCache);
        fclose(server->errorLog);
        unit_support::releaseAccessLog(*server);
        delete server;
    }

    static int openPair(int* other) {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        *other = fds[1];
        return fds[0];
    }

    // A listening socket on 127.0.0.2 at a free port, written into addr.
    static int listenOnLoopback(sockaddr_in* addr) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(0x7f000002);
        socklen_t length = sizeof *addr;
        if (bind(fd, (sockaddr*)addr, length) != 0 || listen(fd, 1) != 0) {
            close(fd);
            return -1;
        }
        getsockname(fd, (sockaddr*)addr, &length);
        return fd;
    }

    static void sendAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            done += (size_t)n;
        }
    }

    // Every byte the other end can read without waiting.
    static std::string drain(int fd) {
        std::string got;
        char chunk[65536];
        for (;;) {
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) return got;
            got.append(chunk, (size_t)n);
        }
    }

    static std::string unsent(const Connection* c) { return unit_support::queuedBytes(c); }

    std::string errorLogText() { return unit_support::streamText(server->errorLog); }

    // The access-log lines of the exchanges that have ended.
    std::vector<std::string> loggedExchanges() { return unit_support::accessLogLines(*server); }

    // The origin closes its connection, which ends a body delimited by the
    // close: the upstream reads the end and goes.
    void originCloses() {
        close(origin);
        origin = -1;
        EXPECT_EQ(After::DestroyNow, readHandler(upstream));
        destroyConnection(upstream);
        upstream = nullptr;
    }

    // The client's queue goes out to the browser, which reads it all.
    std::string browserReceives() {
        for (int round = 0; round < 1000 && !outputDrained(client); round++)
            if (writeHandler(client) == After::DestroyNow) break;
        return drain(browser);
    }

    // The origin sends these bytes; the upstream record reads until they are
    // all consumed or the handler asks for the record to be destroyed.
    int originSends(const std::string& bytes) {
        sendAll(origin, bytes);
        int answer = 1;
        while (answer && upstream->fd >= 0 && socketHasData(upstream->fd))
            answer = readHandler(upstream) != After::DestroyNow;
        return answer;
    }

    static bool socketHasData(int fd) {
        char byte;
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    ServerState* server = nullptr;
    Connection* client = nullptr;
    UpstreamConnection* upstream = nullptr;
    int browser = -1;
    int origin = -1;
};

}  // namespace marrowfen
