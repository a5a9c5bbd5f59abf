#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

#include "base/string_table.h"
#include "core/connection.h"
#include "core/server_state.h"
#include "http/request_parser.h"

// A bare server record and helpers that play the relay engine's part:
// head lines are handed over one by one and counted.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = new ServerState{};
        server->listenFd = -1;
        server->peerListenFd = -1;
        server->port = 8080;
        server->localhostAddr = htonl(INADDR_LOOPBACK);
    }

    void TearDown() override {
        while (server->connections != nullptr) destroyConnection(server->connections);
        tableClear(&server->dnsCache);
        delete server;
    }

    Connection* newClient() {
        Connection* c = newConnection(*server, nullptr);
        c->flags |= CF_OPEN | CF_ACTIVE;
        c->remoteAddr = htonl(0x7f000002);
        return c;
    }

    // Feeds head lines (without their line feed) as the relay does; answers
    // what the last line answered.
    static int feed(Connection* c, std::initializer_list<const char*> lines) {
        int answer = 1;
        for (const char* line : lines) {
            std::string copy(line);
            answer = handleRequestLine(c, copy.data());
            if (answer == 0) return 0;
            c->headerLines++;
        }
        return answer;
    }

    static std::string unread(const ByteBuffer& b) {
        if (b.data == nullptr) return {};
        return std::string(b.data + b.start, static_cast<size_t>(b.end - b.start));
    }

    ServerState* server = nullptr;
};
