#include "admin/access_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "admin/error_log.h"
#include "admin/stats_record.h"
#include "core/server_state.h"

namespace {

// Field 10 is cut at this many characters.
constexpr size_t kMaxLoggedUrl = 8195;
// Field 9 is built in a buffer of 64 bytes.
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

std::string dotted(uint32_t addr) {
    char text[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

void countExchange(ServerState& server, const Connection* c) {
    if (c->flags & CF_FROM_CACHE) countRequest(server.statsCached);
    if (c->peerFlags & PF_FROM_PEER) countRequest(server.statsAnon);
    countRequest((c->flags & CF_SOCKS) ? server.statsNonWeb : server.statsTotal);
}

}  // namespace

std::string formatAccessLogLine(const Connection* c, TimeMs now) {
    char destination[kDestinationSize];
    if (c->peerFlags & PF_VIA_PEER)
        snprintf(destination, sizeof destination, "proxy:%s:%i", dotted(c->targetAddr).c_str(),
                 ntohs(c->targetPort));
    else if (c->peerFlags & PF_VIA_UPSTREAM)
        snprintf(destination, sizeof destination, "upstream:%s:%i", c->upstreamHost.c_str(), ntohs(c->targetPort));
    else
        snprintf(destination, sizeof destination, "%s", dotted(c->targetAddr).c_str());

    // Query strings are never logged.
    const char* url = c->url ? c->url : "";
    std::string path(url, std::min(strcspn(url, "?"), kMaxLoggedUrl));

    const char* method = (c->flags & CF_SOCKS) ? "SOCKS" : (c->method ? c->method : "");
    bool incomplete = c->contentLength > 0 && c->contentLength != c->bodyBytes;
    long ms = elapsedMs(now, c->startTime);

    std::string remote = dotted(c->remoteAddr);
    auto print = [&](char* dest, size_t size) {
        return snprintf(dest, size, "%x\t%s\t%s%s:%i\t%s\t%lli%s\t%li.%03li\t%i\t%s\t%s\t%s\n",
                        (unsigned)now.sec, cacheWord(c->flags),
                        (c->peerFlags & PF_FROM_PEER) ? "proxy:" : "", remote.c_str(), c->remotePort,
                        c->authUser ? c->authUser : "", (long long)c->bodyBytes, incomplete ? "incomplete" : "",
                        ms / 1000, ms % 1000, c->status, method, destination, path.c_str());
    };
    std::string line(print(nullptr, 0), '\0');
    print(line.data(), line.size() + 1);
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
    std::string line = formatAccessLogLine(c, now);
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
