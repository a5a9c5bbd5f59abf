#pragma once
// A bare server record in a private working directory, with the peer
// network set up as the core sets it up and the error log in a temp file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "anon/peer_net.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/string_table.h"
#include "http/exchange.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/net/logged_lines.h"
#include "unit/support/observed.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

class PeerNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(workDir.enter("peer-net"));
        dir = workDir.path();
        server = new ServerState{};
        server->listenFd = -1;
        server->peerListenFd = -1;
        server->port = 8080;
        server->localhostAddr = ipv4Address(htonl(INADDR_LOOPBACK));
        unit_support::openLoopbackTargets(*server);
        server->errorLog = tmpfile();
        copyBounded(server->programDir, dir.c_str(), sizeof server->programDir);
        initPeerNet(server->peerNet, *server);
        net().retryPauseSeconds = 0;
    }

    void TearDown() override {
        while (server->connections != nullptr) destroyConnection(server->connections);
        tableClear(&server->dnsCache);
        freePeerNet(server->peerNet);
        pthread_mutex_destroy(&server->peerNet.lock);
        fclose(server->errorLog);
        delete server;
        workDir.leave();
    }

    PeerNet& net() { return server->peerNet; }
    std::string logged() { return loggedLines(server->errorLog); }
    static int32_t now() { return static_cast<int32_t>(time(nullptr)); }

    // A member at 127.0.0.<hostByte> as the home base lists it (time in host
    // order, as installed).
    static PeerEntry member(int hostByte, int port, uint32_t key, uint32_t time, uint8_t fails = 0) {
        PeerEntry e{};
        e.addr = htonl(0x7f000000u | static_cast<uint32_t>(hostByte));
        e.port = htons(static_cast<uint16_t>(port));
        e.key = htonl(key);
        e.time = time;
        e.fails = fails;
        return e;
    }

    // Entries as they travel: time big-endian.
    static std::string wire(const std::vector<PeerEntry>& entries) {
        std::string bytes;
        for (PeerEntry e : entries) {
            e.time = htonl(e.time);
            bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
        }
        return bytes;
    }

    void install(const std::vector<PeerEntry>& entries) {
        std::string bytes = wire(entries);
        installPeerList(net(), reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int32_t>(bytes.size()));
    }

    // A client record with its server-side partner; answers the partner.
    Connection* exchange() {
        Connection* c = newConnection(*server, nullptr);
        c->remoteAddr = ipv4Address(htonl(0x7f000002));
        c->url = mustStrdup("http://127.0.0.2/");
        return newConnection(*server, c);
    }

    static std::string pending(const Connection* c) {
        if (c->out.data == nullptr) return {};
        return std::string(c->out.data + c->out.start, static_cast<size_t>(c->out.end - c->out.start));
    }

    unit_support::TempWorkDir workDir;
    std::string dir;
    ServerState* server = nullptr;
};

}  // namespace marrowfen
