#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/must_alloc.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

// Each test runs in a fresh temporary directory, the working directory that
// "data" is relative to, with a zeroed server record whose error log is a
// temporary stream the test can read back.
class CacheDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(workDir_.enter("cache"));
        server = std::make_unique<ServerState>();
        server->errorLog = tmpfile();
        ASSERT_NE(server->errorLog, nullptr);
        server->cleaner.server = server.get();
    }

    void TearDown() override {
        for (Connection* c : connections_) {
            bufferFree(&c->in);
            bufferFree(&c->out);
            bufferFree(&c->forwardHeaders);
            if (c->fd >= 0) close(c->fd);
            free(c->url);
            delete c;
        }
        fclose(server->errorLog);
        workDir_.leave();
    }

    // A record as newConnection leaves it, freed by the fixture: an upstream
    // one (the side that reads and writes cache files) or a client.
    UpstreamConnection* connection(const char* url = nullptr) { return adopt(new UpstreamConnection(), url); }
    ClientConnection* clientConnection(const char* url = nullptr) { return adopt(new ClientConnection(), url); }

    // A client record and its server-side partner, both for url with GET.
    std::pair<ClientConnection*, UpstreamConnection*> exchange(const char* url) {
        ClientConnection* client = clientConnection(url);
        UpstreamConnection* upstream = connection(url);
        client->partner = upstream;
        upstream->partner = client;
        upstream->flags = CF_SERVER_SIDE;
        client->method = "GET";
        upstream->method = "GET";
        return {client, upstream};
    }

    std::string errorLog() const { return unit_support::streamText(server->errorLog); }

    static std::string readFile(const std::string& name) { return unit_support::readFile(name); }

    static void plant(const std::string& name, const std::string& text) {
        std::filesystem::path dir = std::filesystem::path(name).parent_path();
        if (!dir.empty()) std::filesystem::create_directories(dir);
        std::ofstream(name, std::ios::binary) << text;
    }

    static bool exists(const std::string& name) { return unit_support::exists(name); }

    // Every file below dir, copies still being written included.
    static std::vector<std::string> filesBelow(const std::string& dir) {
        std::vector<std::string> names;
        if (!exists(dir)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_regular_file()) names.push_back(entry.path().string());
        return names;
    }

    // Whether c answers from a cache file: what would go to the origin is
    // then dropped.
    static bool servesAFile(Connection* c) {
        int32_t before = pendingOutput(c);
        queueOutput(c, "x", 1);
        return pendingOutput(c) == before;
    }

    static std::string unread(const ByteBuffer& b) {
        return b.data ? std::string(b.data + b.start, b.end - b.start) : std::string();
    }

    std::unique_ptr<ServerState> server;

private:
    template <typename Side>
    Side* adopt(Side* c, const char* url) {
        c->server = server.get();
        if (url) c->url = mustStrdup(url);
        connections_.push_back(c);
        return c;
    }

    std::vector<Connection*> connections_;
    unit_support::TempWorkDir workDir_;
};

}  // namespace marrowfen
