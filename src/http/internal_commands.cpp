#include "http/internal_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "access/access_rule.h"
#include "access/rule_eval.h"
#include "admin/stats_record.h"
#include "anon/peer_net.h"
#include "base/helpers.h"
#include "base/number_parse.h"
#include "base/number_text.h"
#include "http/message_pages.h"
#include "net/resolver.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr char kPingAnswer[] = "HTTP/1.0 200 Ok\n\npinged\n";
constexpr char kNotAnonAnswer[] = "HTTP/1.0 500 not anon\n\npinged\n";
constexpr char kShutdownAnswer[] =
    "HTTP/1.0 200 Ok\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "<html><body>Shutting down proxy...</body></html>";
constexpr char kStatsHead[] = "HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
constexpr char kPingAnonPrefix[] = "/pinganon/";
constexpr int kKeyDigits = 8;

template <size_t N>
void queueLiteral(Connection* c, const char (&text)[N]) {
    // N counts the terminating zero of the array, which must not reach the client. Taking the
    // array by reference keeps its size known here; a plain pointer does not compile.
    queueOutput(c, text, static_cast<int32_t>(N - 1));
}

__attribute__((format(printf, 2, 3))) void queueFormatted(Connection* c, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, not what it stored. A result of
    // 1500 is therefore reduced to 1023, the characters that fit before the terminating zero;
    // without this, bytes beyond the buffer would be queued.
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    queueOutput(c, line, static_cast<int32_t>(length));
}

void answerPingAnon(Connection* c, const char* digits) {
    PeerNet& net = c->server->peerNet;
    // Both answers have the same body, so a caller has to tell them apart by the status, 200 or
    // 500.
    if (net.anonProxy && isOwnKey(net, readPingAnonKey(digits)))
        queueLiteral(c, kPingAnswer);
    else
        queueLiteral(c, kNotAnonAnswer);
}

// The local host always has access; any other client needs an Admin rule that
// decides before any Block rule does.
bool mayRunCommands(Connection* c) {
    if (c->remoteAddr == c->server->localhostAddr) return true;
    AccessRule* rule = findMatchingRule(c, kMaskInternalCommand);
    // No matching rule means no access, and a rule that carries both the admin and the block bit
    // is refused as well.
    return rule && (rule->action & ACT_ADMIN) && !(rule->action & ACT_BLOCK);
}

void answerRegisterProxy(Connection* c) {
    PeerNet& net = c->server->peerNet;
    // The lock covers just the copy of the flag and is released before startRegistration is
    // called.
    pthread_mutex_lock(&net.lock);
    bool running = net.registrationRunning != 0;
    pthread_mutex_unlock(&net.lock);
    if (running) {
        sendPlainPage(c, "500 Already registering proxy", "Proxy already registering");
    } else if (startRegistration(net)) {
        sendPlainPage(c, "200 Proxy registration started", "Proxy registration started");
    } else {
        // Never claim a registration that did not start.
        sendPlainPage(c, "500 Proxy registration failed", "Proxy registration could not be started");
    }
}

void answerShutdown(Connection* c) {
    ServerState& server = *c->server;
    // Nothing stops here: the flag and the requester are recorded and the reply is queued.
    // destroyConnection clears shutdownRequester when this connection goes away, so the pointer
    // does not outlive the record.
    server.serverFlags |= SF_SHUTDOWN;
    server.shutdownRequester = c;
    queueLiteral(c, kShutdownAnswer);
}

// One table as two lines: the bytes of each bucket, then the requests.
void queueTable(Connection* c, const char* table, const char* label, const StatsBucket* buckets, int count) {
    // The first pass writes bytes, the second requests. With one bucket of 900 bytes and 3
    // requests, the table "Total" and the label "Cached" give "Total,Cached bytes,900" and then
    // "Total,Cached requests,3".
    for (int requests = 0; requests < 2; requests++) {
        std::string line = std::string(table) + "," + label + (requests ? " requests," : " bytes,");
        for (int i = 0; i < count; i++) {
            if (i) line += ",";
            line += std::to_string(requests ? buckets[i].requests : buckets[i].bytes);
        }
        line += "\n";
        queueText(c, line);
    }
}

// The word of each phase in a connection line; null: "connected" while the
// record has a connection. A cache file's record says "cache" to its end.
constexpr const char* kStateWords[kPhaseCount] = {
    nullptr, nullptr, "cache", "dns", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "close",
};

const char* stateWord(const Connection* r) {
    if (servingFromCache(r)) return "cache";
    const char* word = kStateWords[static_cast<int>(r->phase)];
    if (word != nullptr) return word;
    return r->fd != -1 ? "connected" : "";
}

void queueConnectionLine(Connection* c, const Connection* r, int number, TimeMs now) {
    bool serverSide = r->flags & CF_SERVER_SIDE;
    // connectedPort is kept in network byte order, remotePort in host order.
    const IpAddress& at = serverSide ? upstreamOf(r)->connectedAddr : r->remoteAddr;
    // A record not (yet) connected shows the IPv4 "any" address, as ever.
    std::string addr = isUnset(at) ? "0.0.0.0" : ipHostText(at);
    int port = serverSide ? ntohs(upstreamOf(r)->connectedPort) : r->remotePort;
    const char* kind = !serverSide ? "user" : (r->flags & CF_SOCKS) ? "socks" : "web";
    bool hideUrl = (r->peerFlags & PF_FROM_PEER) && c->server->peerNet.anonProxy;
    std::string line = "connection," + std::to_string(number) + "," + stateWord(r) + "," + addr + ":" +
                       std::to_string(port) + "," + std::to_string(int64_t{r->bytesIn} + r->totalIn) + "," +
                       std::to_string(serverSide ? r->responseHead.contentLength : r->requestHead.contentLength) + "," +
                       std::to_string(static_cast<long>(elapsedMs(now, r->startTime))) + "," +
                       std::to_string(int64_t{r->bytesOut} + r->totalOut) + "," + std::to_string(r->exchanges) + "," +
                       kind + ",";
    if (r->url && !hideUrl) line += r->url;
    line += "\n";
    queueText(c, line);
}

// Fresh members, newest (last) first, down to the first one older than three
// key intervals on the home base's clock.
void queuePeers(Connection* c, PeerNet& net, uint32_t limit) {
    // Stopping at the first old entry relies on the list being sorted by time, oldest first. An
    // ineligible entry is merely skipped. The caller holds net.lock during the walk, as the
    // entries are read in place.
    for (int32_t i = net.peerCount - 1; i >= 0; i--) {
        const PeerEntry& entry = net.peers[i];
        if (entry.time < limit) break;
        if (!isPeerEligible(net, entry)) continue;
        queueFormatted(c, "Anon Proxy,%s:%i,%i,%08lx\n", dotted(entry.addr).c_str(), ntohs(entry.port), entry.fails,
                       static_cast<unsigned long>(entry.time));
    }
}

}  // namespace

uint32_t readPingAnonKey(const char* digits) {
    // strnlen keeps the end pointer within the text when fewer than eight characters follow. Eight
    // digits reach at most ffffffff, which equals the limit passed in, so the cast loses nothing:
    // "1234abcd99" is read as 1234abcd.
    return static_cast<uint32_t>(readHex(digits, UINT32_MAX, digits + strnlen(digits, kKeyDigits)).value);
}

void writeStatistics(Connection* c) {
    ServerState& server = *c->server;
    PeerNet& net = server.peerNet;
    int32_t now = nowSeconds();
    queueLiteral(c, kStatsHead);
    // With workers, every worker's counts: the sum of their sets.
    ServerStats shown = server.stats();
    if (server.statsSets) sumServerStats(server.statsSets, server.statsSetCount, shown);
    int64_t lookups = server.statsSets ? shown.lookupsRunning : resolverWorkersRunning(server);
    queueFormatted(c, "Uptime,0,%u\n", static_cast<unsigned>(now - shown.statsTotal.startTime));
    queueFormatted(c, "DnsRunning,0,%u\n", static_cast<unsigned>(lookups));
    if (net.anonProxy) {
        pthread_mutex_lock(&net.lock);
        queueFormatted(c, "Anon Proxy,0,%s,%i\n", net.registrationOk ? "ok" : "fail", net.clockDelta);
        pthread_mutex_unlock(&net.lock);
    }

    const struct {
        const StatsRecord& record;
        const char* label;
    } records[] = {{shown.statsTotal, "Total"},
                   {shown.statsCached, "Cached"},
                   {shown.statsNonWeb, "Non Web"},
                   {shown.statsAnon, "Anon"}};
    for (const auto& r : records) {
        queueTable(c, "Total", r.label, &r.record.total, 1);
        queueTable(c, "Hour", r.label, r.record.hours, 24);
        queueTable(c, "Day of Week", r.label, r.record.weekdays, 7);
    }

    TimeMs nowPrecise = nowMs();
    int number = 0;
    for (const Connection* r = server.connections; r; r = r->next) {
        queueConnectionLine(c, r, number++, nowPrecise);
    }

    if (net.anonProxy) {
        uint32_t limit = peerFreshnessLimit(net);
        pthread_mutex_lock(&net.lock);
        queuePeers(c, net, limit);
        pthread_mutex_unlock(&net.lock);
    }
}

int dispatchInternalCommand(Connection* c, const char* path) {
    // The ping, shutdown and statistics replies carry no Content-Length, so the client learns
    // where they end from the connection closing.
    c->flags &= ~CF_KEEP_ALIVE;
    if (strncmp(path, kPingAnonPrefix, sizeof kPingAnonPrefix - 1) == 0) {
        // Skips the ten characters of the prefix: "/pinganon/1a2b" leaves "1a2b".
        answerPingAnon(c, path + sizeof kPingAnonPrefix - 1);
        return 1;
    }
    if (strcmp(path, "/ping") == 0) {
        queueLiteral(c, kPingAnswer);
        return 1;
    }
    // The pings are answered above this check, so they need no Admin rule; a command added below
    // it does.
    if (!mayRunCommands(c)) {
        sendErrorPage(c, "no access to Internal command, localhost always has access.");
        return 1;
    }
    // The comparisons are exact, so "/stats?x" counts as unknown. The path is escaped in that
    // reply because it becomes part of an HTML page.
    if (strcmp(path, "/registerProxy") == 0)
        answerRegisterProxy(c);
    else if (strcmp(path, "/shutdown") == 0)
        answerShutdown(c);
    else if (strcmp(path, "/stats") == 0)
        writeStatistics(c);
    else
        sendErrorPage(c, "unknown command :%s", escapeHtml(path).c_str());
    return 1;
}

}  // namespace marrowfen
