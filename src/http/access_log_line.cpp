#include "http/access_log_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "admin/access_log.h"
#include "admin/stats_record.h"
#include "base/number_text.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// Field 10 is cut at this many characters.
constexpr size_t kMaxLoggedUrl = 8195;
// "upstream:" with a host name of up to 253 characters and a port.
constexpr int kDestinationSize = 280;
const char* cacheWord(const Connection* c) {
    uint32_t flags = c->flags;
    if (flags & CF_UNEXPIRED) return "unexpired";
    if (c->answeredFromCache) return "read";
    if (flags & CF_CACHE_WRITE) return "write";
    if (flags & CF_NO_READ) return "no-read";
    if (flags & CF_NO_WRITE) return "no-write";
    return "none";
}

// An IPv6 address in brackets when a port follows.
void appendAddress(std::string& out, const IpAddress& addr, bool portFollows) {
    char text[kIpTextSize + 2];
    int n = portFollows ? formatIpHost(addr, text) : formatIpAddress(addr, text);
    out.append(text, static_cast<size_t>(n));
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
        appendAddress(out, c->targetAddr, true);
        out += ':';
        appendDecimal(out, ntohs(c->targetPort));
    } else if (c->peerFlags & PF_VIA_UPSTREAM) {
        out += "upstream:";
        out += upstreamOf(c)->upstreamHost;
        out += ':';
        appendDecimal(out, ntohs(c->targetPort));
    } else if (isUnset(c->targetAddr)) {
        out += '-';  // no origin was asked: a copy, a refusal, a page
    } else {
        appendAddress(out, c->targetAddr, false);
    }
    if (out.size() - start > kDestinationSize - 1) out.resize(start + kDestinationSize - 1);
}

// The line of formatAccessLogLine, appended to out.
void appendAccessLogLine(std::string& out, const Connection* c, TimeMs now) {
    // Query strings are never logged.
    const char* url = c->url ? c->url : "";
    size_t urlLength = std::min(strcspn(url, "?"), kMaxLoggedUrl);
    const char* method = (c->flags & CF_SOCKS) ? "SOCKS" : c->method.c_str();
    // A head cut off before its end may already have announced a length.
    bool incomplete = c->framer.unfinished() || (!inRelayMode(c) && c->responseHead.contentLength > 0);
    long ms = elapsedMs(now, c->startTime);

    appendHex(out, static_cast<unsigned>(now.sec));
    out += '\t';
    out += cacheWord(c);
    out += '\t';
    if (c->peerFlags & PF_FROM_PEER) out += "proxy:";
    appendAddress(out, c->remoteAddr, true);
    out += ':';
    appendDecimal(out, c->remotePort);
    out += '\t';
    out += c->authUser;
    out += '\t';
    // What the client got of the body, framing aside, or of our page.
    int64_t bodyBytes = (c->framer.sawChunkSize() ? c->framer.dataBytes() : c->framer.bodyBytes()) + c->pageBytes;
    appendDecimal(out, static_cast<long long>(bodyBytes));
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
    if (c->answeredFromCache) countRequest(server.stats().statsCached);
    if (c->peerFlags & PF_FROM_PEER) countRequest(server.stats().statsAnon);
    countRequest((c->flags & CF_SOCKS) ? server.stats().statsNonWeb : server.stats().statsTotal);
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
    appendToAccessLog(server, line, now.sec);
}

}  // namespace marrowfen
