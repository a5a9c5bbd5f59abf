#include "admin/access_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "admin/error_log.h"
#include "admin/stats_record.h"
#include "base/helpers.h"
#include "base/number_text.h"
#include "core/server_state.h"

namespace {

// Rotated names are formed in buffers of this size, so a name is cut at
// 4094 characters.
constexpr int kLogNameSize = 4095;

bool fileExists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
}

// Field 10 is cut at this many characters.
constexpr size_t kMaxLoggedUrl = 8195;
// "upstream:" with a host name of up to 253 characters and a port.
constexpr int kDestinationSize = 280;
// Lines reach the file at most this many seconds late while traffic flows.
constexpr int kFlushDelaySeconds = 2;

const char* cacheWord(uint32_t flags) {
    if (flags & CF_UNEXPIRED) return "unexpired";
    if (flags & CF_FROM_CACHE) return "read";
    if (flags & CF_CACHE_WRITE) return "write";
    if (flags & CF_NO_READ) return "no-read";
    if (flags & CF_NO_WRITE) return "no-write";
    return "none";
}

void appendDotted(std::string& out, uint32_t addr) {
    char text[16];
    out.append(text, static_cast<size_t>(formatDotted(addr, text)));
}

// "%li.%03li" of the seconds and milliseconds.
void appendSeconds(std::string& out, long ms) {
    if (ms < 0) {
        // A clock that went back: printf's own rendering, as ever.
        char text[48];
        snprintf(text, sizeof text, "%li.%03li", ms / 1000, ms % 1000);
        out += text;
        return;
    }
    appendDecimal(out, ms / 1000);
    long part = ms % 1000;
    out += '.';
    out += static_cast<char>('0' + part / 100);
    out += static_cast<char>('0' + part / 10 % 10);
    out += static_cast<char>('0' + part % 10);
}

// Field 9, cut as the 280-byte buffer it was once printed into cut it.
void appendDestination(std::string& out, const Connection* c) {
    size_t start = out.size();
    if (c->peerFlags & PF_VIA_PEER) {
        out += "proxy:";
        appendDotted(out, c->targetAddr);
        out += ':';
        appendDecimal(out, ntohs(c->targetPort));
    } else if (c->peerFlags & PF_VIA_UPSTREAM) {
        out += "upstream:";
        out += c->upstreamHost.c_str();
        out += ':';
        appendDecimal(out, ntohs(c->targetPort));
    } else {
        appendDotted(out, c->targetAddr);
    }
    if (out.size() - start > kDestinationSize - 1) out.resize(start + kDestinationSize - 1);
}

// The line of formatAccessLogLine, appended to out.
void appendAccessLogLine(std::string& out, const Connection* c, TimeMs now) {
    // Query strings are never logged.
    const char* url = c->url ? c->url : "";
    size_t urlLength = std::min(strcspn(url, "?"), kMaxLoggedUrl);
    const char* method = (c->flags & CF_SOCKS) ? "SOCKS" : (c->method ? c->method : "");
    bool incomplete = c->contentLength > 0 && c->contentLength != c->bodyBytes;
    long ms = elapsedMs(now, c->startTime);

    appendHex(out, static_cast<unsigned>(now.sec));
    out += '\t';
    out += cacheWord(c->flags);
    out += '\t';
    if (c->peerFlags & PF_FROM_PEER) out += "proxy:";
    appendDotted(out, c->remoteAddr);
    out += ':';
    appendDecimal(out, c->remotePort);
    out += '\t';
    if (c->authUser) out += c->authUser;
    out += '\t';
    appendDecimal(out, static_cast<long long>(c->bodyBytes));
    if (incomplete) out += "incomplete";
    out += '\t';
    appendSeconds(out, ms);
    out += '\t';
    appendDecimal(out, c->status);
    out += '\t';
    out += method;
    out += '\t';
    appendDestination(out, c);
    out += '\t';
    out.append(url, urlLength);
    out += '\n';
}

void countExchange(ServerState& server, const Connection* c) {
    if (c->flags & CF_FROM_CACHE) countRequest(server.statsCached);
    if (c->peerFlags & PF_FROM_PEER) countRequest(server.statsAnon);
    countRequest((c->flags & CF_SOCKS) ? server.statsNonWeb : server.statsTotal);
}

}  // namespace

std::string formatAccessLogLine(const Connection* c, TimeMs now) {
    std::string line;
    appendAccessLogLine(line, c, now);
    return line;
}

void writeAccessLogLine(Connection* c) {
    if (!(c->flags & CF_SERVER_SIDE) || (c->flags & CF_INTERNAL)) return;
    if (!c->server || !c->server->accessLog) return;
    ServerState& server = *c->server;
    countExchange(server, c);
    // Traffic relayed for other members of the peer network is never logged.
    if ((c->peerFlags & PF_FROM_PEER) && server.peerNet.anonProxy) return;
    if (server.maxLogFileSize <= 0 || server.maxLogRotate <= 0) return;

    TimeMs now = nowMs();
    // Kept between calls: a line needs no allocation of its own.
    static std::string line;
    line.clear();
    appendAccessLogLine(line, c, now);
    fwrite(line.data(), 1, line.size(), server.accessLog);
    server.accessLogSize += static_cast<int64_t>(line.size());
    if (server.accessLogSize > server.maxLogFileSize) rotateAccessLog(server);
    if (now.sec > server.accessLogFlushTime) {
        flushAccessLog(server);
        server.accessLogFlushTime = now.sec + kFlushDelaySeconds;
    }
}

void flushAccessLog(ServerState& server) {
    if (server.accessLog) fflush(server.accessLog);
}

int openAccessLog(ServerState& server) {
    const char* name = server.accessLogName ? server.accessLogName : "";
    server.accessLog = fopen(name, "abe");
    if (!server.accessLog) {
        logError(&server, "Cannot open log file: %s,%s\n", name, errnoText());
        return 0;
    }
    // Lines gather in a buffer of their own, flushed at most every 2 s;
    // the size is counted as they are written instead of asked per line.
    setvbuf(server.accessLog, nullptr, _IOFBF, 1 << 16);
    struct stat st;
    server.accessLogSize = fstat(fileno(server.accessLog), &st) == 0 ? st.st_size : 0;
    return 1;
}

void closeAccessLog(ServerState& server) {
    if (server.accessLog) {
        fflush(server.accessLog);
        fclose(server.accessLog);
        server.accessLog = nullptr;
    }
}

int rotateAccessLog(ServerState& server) {
    const char* path = server.accessLogName ? server.accessLogName : "";
    char newer[kLogNameSize];
    char older[kLogNameSize];
    closeAccessLog(server);
    for (int i = server.maxLogRotate; i >= 1; i--) {
        snprintf(older, sizeof older, "%s.%i", path, i);
        if (i == server.maxLogRotate && fileExists(older) && unlink(older) != 0)
            logError(&server, "Could not remove logfile: %s,%s\n", older, errnoText());
        snprintf(newer, sizeof newer, "%s.%i", path, i - 1);
        if (fileExists(newer) && rename(newer, older) != 0)
            logError(&server, "Could not rename logfile: %s->%s,%s\n", newer, older, errnoText());
    }
    snprintf(newer, sizeof newer, "%s.0", path);
    if (rename(path, newer) != 0) {
        // The log stays closed: no further lines until the next start.
        logError(&server, "Could not rename logfile: %s->%s,%s\n", path, newer, errnoText());
        return 0;
    }
    openAccessLog(server);
    return 1;
}
