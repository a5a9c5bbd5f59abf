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
#include "core/connection.h"
#include "core/server_state.h"

// Each test runs in a fresh temporary directory, the working directory that
// "data" is relative to, with a zeroed server record whose error log is a
// temporary stream the test can read back.
class CacheDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previousDir_ = cwd;
        char pattern[] = "/tmp/marrowfen-cache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chdir(pattern), 0);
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
            bufferFree(&c->chunkLine);
            if (c->fd >= 0) close(c->fd);
            if (c->cacheFd >= 0) close(c->cacheFd);
            free(c->url);
            delete c;
        }
        fclose(server->errorLog);
        if (chdir(previousDir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previousDir_;
        std::filesystem::remove_all(dir_);
    }

    // A record as newConnection leaves it, freed by the fixture.
    Connection* connection(const char* url = nullptr) {
        auto* c = new Connection{};
        c->fd = c->webSocket = c->cacheFd = -1;
        c->resolverPipeRead = c->resolverPipeWrite = -1;
        c->contentLength = -1;
        c->server = server.get();
        if (url) c->url = mustStrdup(url);
        connections_.push_back(c);
        return c;
    }

    // A client record and its server-side partner, both for url with GET.
    std::pair<Connection*, Connection*> exchange(const char* url) {
        Connection* client = connection(url);
        Connection* upstream = connection(url);
        client->partner = upstream;
        upstream->partner = client;
        upstream->flags = CF_SERVER_SIDE;
        client->flags |= CF_GET;
        upstream->flags |= CF_GET;
        return {client, upstream};
    }

    std::string errorLog() const {
        fflush(server->errorLog);
        std::string text;
        rewind(server->errorLog);
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, server->errorLog)) > 0) text.append(chunk, n);
        return text;
    }

    static std::string readFile(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void plant(const std::string& name, const std::string& text) {
        std::filesystem::path dir = std::filesystem::path(name).parent_path();
        if (!dir.empty()) std::filesystem::create_directories(dir);
        std::ofstream(name, std::ios::binary) << text;
    }

    static bool exists(const std::string& name) { return std::filesystem::exists(name); }

    static std::string unread(const ByteBuffer& b) {
        return b.data ? std::string(b.data + b.start, b.end - b.start) : std::string();
    }

    std::unique_ptr<ServerState> server;

private:
    std::vector<Connection*> connections_;
    std::string previousDir_;
    std::string dir_;
};
