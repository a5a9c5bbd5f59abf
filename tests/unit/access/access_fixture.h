#pragma once
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "access/access_rule.h"
#include "admin/error_log.h"
#include "base/string_table.h"
#include "core/startup.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

// A server record with the creation defaults, its error log in a temporary
// file, and a private directory that is the working directory while it lives.
struct TestServer {
    unit_support::ScopedWorkDir workDir{"access"};
    std::filesystem::path dir = workDir.path();
    ServerState* s;

    TestServer() {
        s = createServerState();
        closeErrorLog(*s);
        s->errorLog = tmpfile();
        s->configFile = "config.php";
    }

    ~TestServer() {
        // The test's own log stream goes with the record.
        releaseServerState(s);
    }

    ServerState& operator*() { return *s; }
    ServerState* operator->() { return s; }

    // Everything logged so far, time prefixes included.
    std::string log() {
        std::string all = unit_support::streamText(s->errorLog);
        fseek(s->errorLog, 0, SEEK_END);
        return all;
    }

    int count(const std::string& message) {
        std::string all = log();
        int n = 0;
        for (size_t pos = all.find(message); pos != std::string::npos; pos = all.find(message, pos + 1)) n++;
        return n;
    }

    void clearLog() {
        fflush(s->errorLog);
        if (ftruncate(fileno(s->errorLog), 0) != 0) ADD_FAILURE() << "cannot empty the log";
        rewind(s->errorLog);
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
};

// A client record as the request parser leaves it.
struct TestClient {
    ClientConnection c{};

    TestClient(ServerState* server, const char* url, const char* scheme, const char* host, int32_t port,
               const char* path) {
        c.server = server;
        c.fd = -1;
        c.url = strdup(url);
        c.urlParts.scheme = scheme;
        c.urlParts.host = host;
        c.urlParts.port = port;
        c.urlParts.path = path;
    }
    ~TestClient() {
        free(c.url);
        bufferFree(&c.out);
    }
    Connection* operator->() { return &c; }
    ClientConnection* get() { return &c; }
};

}  // namespace marrowfen
