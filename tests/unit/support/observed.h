#pragma once
// What a test can see of an exchange from outside its records: the bytes
// queued for a peer, the access-log lines written, and whether the loop
// closes a connection.
#include <sys/socket.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

namespace unit_support {

// An address a test writes as text; a typo fails the test.
inline IpAddress ipOf(const char* text) {
    IpAddress a{};
    EXPECT_TRUE(parseIpAddress(text, &a)) << text;
    return a;
}

// Bytes queued to go out of c, not sent yet.
inline std::string queuedBytes(const Connection* c) {
    if (!c->out.data) return "";
    return std::string(c->out.data + c->out.start, (size_t)(c->out.end - c->out.start));
}

// Access-log lines of the server go to a temporary file, never rotated.
inline void captureAccessLog(ServerState& server) {
    server.accessLog = tmpfile();
    server.maxLogFileSize = INT32_MAX;
    server.maxLogRotate = 1;
}

// The stand-in servers listen on 127.0.0.2 and above, which the router
// refuses unless the setting opens them.
inline void openLoopbackTargets(ServerState& server) {
    readAddressRange("127.0.0.0/8", &server.loopbackTargets[0]);
    server.loopbackTargetCount = 1;
}

inline void releaseAccessLog(ServerState& server) {
    if (server.accessLog) fclose(server.accessLog);
    server.accessLog = nullptr;
}

// The access-log lines written so far, each without its line feed.
inline std::vector<std::string> accessLogLines(ServerState& server) {
    std::vector<std::string> lines;
    std::string text = streamText(server.accessLog);
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        if (lf == std::string::npos) lf = text.size();
        lines.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}

// Field n (from 1) of a tab-separated access-log line.
inline std::string logField(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 1; i < n; i++) {
        at = line.find('\t', at);
        if (at == std::string::npos) return "";
        at++;
    }
    return line.substr(at, line.find('\t', at) - at);
}

// What a pass of the loop does with the records marked for closing: each is
// closed, or recycled when it may carry another request.
inline void runClosePass(ServerState& server) { closeMarkedRecords(server); }

// Whether the far end of socket fd has closed, after whatever it sent;
// answers at once.
inline bool peerHasClosed(int fd) {
    char bytes[4096];
    for (;;) {
        ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

}  // namespace unit_support

}  // namespace marrowfen
