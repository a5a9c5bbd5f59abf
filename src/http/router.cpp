#include "http/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "access/access_rule.h"
#include "access/rule_eval.h"
#include "admin/error_log.h"
#include "anon/peer_net.h"
#include "base/byte_buffer.h"
#include "base/clock.h"
#include "base/date_stamp.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/number_text.h"
#include "base/string_table.h"
#include "cache/cache_store.h"
#include "http/access_answer.h"
#include "http/after.h"
#include "http/exchange.h"
#include "http/internal_commands.h"
#include "http/message_pages.h"
#include "http/relay.h"
#include "http/response_head.h"
#include "http/socks.h"
#include "http/upstream_proxy.h"
#include "http1/head_checks.h"
#include "net/resolver.h"
#include "net/url_parts.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr const char kInternalHost[] = "marrowfen";
// What a connect has to itself before the other family's address is tried.
constexpr int64_t kFamilyHeadStartMs = 250;
constexpr const char kLocalhostRefusal[] =
    "Don't use proxy for localhost, use the .pac config instead of manual proxy.";
constexpr const char kIntranetRefusal[] = "Access to intranet IPs is blocked for anonymous proxy mode.";

constexpr const char kPingAnonPath[] = "/pinganon/";

void refuseKeyless(Connection* c) {
    logError(c->server, "Bad key number: %s, no key\n", ipText(c->remoteAddr).c_str());
    sendErrorPage(c, "Bad key number<br /><a href=\"registerProxy.php\">Re-register proxy</a>");
}

bool isIntranet(uint32_t hostOrder) { return (hostOrder >> 24) == 10 || (hostOrder >> 16) == 0xc0a8; }

// Unique local (fc00::/7) and link-local (fe80::/10) addresses.
bool isIntranet(const IpAddress& a) {
    if (isIpv4(a)) return isIntranet(ntohl(ipv4Of(a)));
    return (a.bytes[0] & 0xfe) == 0xfc || (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
}

int refuse(Connection* s, const char* message) {
    // A SOCKS client still gets its failure reply, which goes only to a
    // request left waiting; an HTTP client gets the refusal's page.
    s->targetAddr = IpAddress{};  // nothing was asked: the access log says "-"
    sendStatusPage(s, "403 Forbidden", "%s", message);
    enterClosing(s);
    return -1;
}

void closeUpstream(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    closeTls(s);
    if (s->fd != -1) unwatchDescriptor(s, s->fd);
    if (s->fd != -1) close(s->fd);
    s->fd = -1;
    u->connectedAddr = IpAddress{};
    u->connectedPort = 0;
}

// A peer gets every request over TLS and an origin never sees TLS, so an
// open connection carries the next request only with the layer it needs.
bool reusable(const Connection* s) {
    const UpstreamConnection* u = upstreamOf(s);
    if (s->fd == -1 || !(s->targetAddr == u->connectedAddr) || s->targetPort != u->connectedPort) {
        return false;
    }
    bool viaPeer = (s->peerFlags & PF_VIA_PEER) != 0;
    if (viaPeer != (s->tls != nullptr)) return false;
    // An origin that closed the connection meanwhile, or sent what nobody
    // asked for, gets the next request on a fresh one: the loop marks it
    // when the wait reports it, before it serves any record of that pass.
    return upstreamReusable(s) && !s->peerClosed;
}

int startTls(Connection* s) {
    ServerState& server = *s->server;
    s->tls.reset(server.tlsContext != nullptr ? SSL_new(server.tlsContext) : nullptr);
    s->tlsBio = s->tls != nullptr ? BIO_new_socket(s->fd, BIO_NOCLOSE) : nullptr;
    if (s->tlsBio == nullptr) {
        logError(&server, "SSL error: %s\n", ERR_error_string(ERR_get_error(), nullptr));
        s->tls.reset();
        return 0;
    }
    SSL_set_connect_state(s->tls);
    SSL_set_bio(s->tls, s->tlsBio, s->tlsBio);
    BIO_set_nbio(s->tlsBio, 1);
    SSL_connect(s->tls);
    return 1;
}

// The target of a request that does not go through a peer: a dotted
// address, or a host connected to less than a minute ago.
bool findDirectTarget(ServerState& server, Connection* s, const char* host) {
    // A member's request is looked up for IPv4 alone; the dnsCache may hold
    // a name's IPv6 addresses too.
    if (s->peerFlags & PF_FROM_PEER) return hostLiteral(host, &s->targetAddr);
    return knownAddress(server, host, s);
}

// Serves an unexpired cached copy; false when there is none. What the
// look-up found goes to lookup.
bool serveUnexpired(Connection* s, CacheLookup* lookup) {
    DateStamp stamp;
    makeDateStamp(stamp, Clock::seconds());
    if (!serveUnexpiredEntry(s, stamp, lookup)) return false;
    s->flags |= CF_UNEXPIRED;
    return true;
}

// The one Host line upstream, made from the URL (the client's are dropped):
// what the rules and the cache saw is what the origin hears.
// A request line or Host line is put together in storage kept from one
// request to the next: most are longer than a string holds in place.
std::string& lineScratch() {
    static thread_local std::string line;
    line.clear();
    return line;
}

void queueHostLine(Connection* c, Connection* s) {
    const UrlParts& u = c->urlParts;
    std::string& line = lineScratch();
    line += "Host: ";
    line += u.host;
    if (u.port != schemePort(u.scheme)) {
        line += ':';
        appendDecimal(line, u.port);
    }
    bool carriageReturn = !c->protocol.empty() && c->protocol.back() == '\r';
    line += carriageReturn ? "\r\n" : "\n";
    queueText(s, line);
}

// The hop-by-hop fields of the client's head stay here; an Upgrade goes on
// only with the Connection word that asks for it, which is then ours.
void dropHopByHopFields(Connection* c, Connection* s) {
    std::string names = c->connectionNames;
    bool upgrade = c->requestHead.upgrade && listsName(names, "upgrade");
    if (c->requestHead.upgrade && !upgrade) names += names.empty() ? "upgrade" : ",upgrade";
    removeNamedFields(&s->forwardHeaders, names, upgrade ? "upgrade" : nullptr);
    if (upgrade) {
        bool carriageReturn = !c->protocol.empty() && c->protocol.back() == '\r';
        std::string line = carriageReturn ? "Connection: Upgrade\r\n" : "Connection: Upgrade\n";
        bufferAppend(&s->forwardHeaders, line.data(), static_cast<int32_t>(line.size()));
    }
}

void queueRequestLine(Connection* c, Connection* s, bool viaPeer) {
    std::string& line = lineScratch();
    line += c->method;
    line += ' ';
    if (viaPeer) {
        line += c->url;
    } else {
        const UrlParts& u = c->urlParts;
        // An absolute URL without a path names the root.
        line += u.path.empty() ? "/" : u.path;
        if (!u.query.empty()) {
            line += '?';
            line += u.query;
        }
    }
    line += ' ';
    line += c->protocol;
    line += '\n';
    queueText(s, line);
    queueHostLine(c, s);
}

}  // namespace

void relayMemoryCopy(Connection* s) {
    // What the loop would do over its next passes with a file is done now;
    // the loop sees nothing of it, so no registration changes.
    if (!servesFromMemory(s)) return;
    while (servesFromMemory(s) && s->phase == Phase::ServingFromCache) {
        if (readHandler(s) != After::Keep) {
            enterClosing(s);
            break;
        }
    }
    endMemoryServe(s);
    // Relayed whole by a record without an upstream connection: nothing is
    // left of it for the client, which goes on alone. Still paired, a
    // closing partner would hold back the client's reading until the loop
    // closed it (two changes of the wait's set per hit).
    Connection* c = s->partner;
    if (c && isClosing(s) && s->fd == -1 && responseDone(c)) {
        s->partner = nullptr;
        c->partner = nullptr;
    }
}

int headComplete(Connection* c) {
    if (c->flags & CF_SERVER_SIDE) return finishResponseHead(c);
    return routeRequest(c);
}

int routeRequest(Connection* c) {
    Connection* s = c->partner;
    if (s == nullptr) return 1;
    ServerState& server = *c->server;
    const std::string& host = c->urlParts.host;

    // The peer port (the one TLS listener) faces members only: a request
    // there without a key of ours goes no further, as with a wrong key.
    // "/pinganon/" carries its key in the path.
    bool pingAnon = host == kInternalHost && c->urlParts.path.rfind(kPingAnonPath, 0) == 0;
    if (c->tls && !(c->peerFlags & PF_FROM_PEER) && !pingAnon) {
        if (!(c->peerFlags & PF_KEY_SEEN)) refuseKeyless(c);
        enterClosing(s);
        return 1;
    }
    if (host == kInternalHost) {
        enterClosing(s);
        s->flags |= CF_INTERNAL;
        c->flags |= CF_INTERNAL;
        return dispatchInternalCommand(c, c->urlParts.path.c_str());
    }
    if (!outputDrained(c)) return 1;
    int32_t access = checkAccess(c);
    // The login command answers later; resumeRequest routes the request again.
    if (access == ACCESS_WAITING) return 0;
    if (access == ACCESS_ANSWERED) {
        enterClosing(s);
        return 1;
    }
    // A client's Cache-Control no-cache marks the server side CF_NO_READ; a
    // Pragma no-cache stands for it when there is no Cache-Control.
    if ((c->headMarks & (HM_PRAGMA_NO_CACHE | HM_CACHE_CONTROL)) == HM_PRAGMA_NO_CACHE) s->flags |= CF_NO_READ;
    CacheLookup lookup;
    // A copy in memory is relayed by the caller once the client stands as
    // it would for a file (relayMemoryCopy).
    if (!((c->flags | s->flags) & (CF_NO_READ | CF_REFRESH)) && serveUnexpired(s, &lookup)) return 0;
    if (c->heldRevalidationLength == 0)
        addRevalidationHeader(c, nullptr, &lookup);
    else
        settleRevalidationHeader(c, &lookup);
    // After the held If-Modified-Since was settled: its place moves now.
    dropHopByHopFields(c, s);
    if (servingFromCache(s)) {
        bufferFree(&s->forwardHeaders);
        return 1;
    }

    bool haveTarget = false;
    s->peerFlags &= ~PF_VIA_UPSTREAM;
    if (server.peerNet.anonProxy && !(c->peerFlags & PF_FROM_PEER) && findMatchingRule(c, ACT_ANON) != nullptr) {
        int choice = choosePeers(s);
        if (choice == PEERS_REFUSED) return 0;
        if (choice == PEERS_CHOSEN) {
            s->peerFlags |= PF_VIA_PEER;
            haveTarget = true;
        }
    }
    bool viaUpstream = !haveTarget && chooseUpstream(c, s);
    if (!haveTarget)
        haveTarget = findDirectTarget(server, s, viaUpstream ? upstreamOf(s)->upstreamHost.c_str() : host.c_str());
    // An HTTP upstream takes requests in absolute form and opens tunnels
    // itself; a SOCKS 5 upstream connects as a direct connection would.
    bool httpUpstream = viaUpstream && !(s->peerFlags & PF_VIA_SOCKS5);
    // A direct tunnel is confirmed to the client once its connect (through a
    // SOCKS 5 upstream: the upstream's) has completed (confirmsConnect); a
    // failed one gets a page instead.
    if (haveTarget) {
        if (connectUpstream(s) == -1) return 0;
    } else {
        startResolve(s);
    }

    bool viaPeer = (s->peerFlags & PF_VIA_PEER) != 0;
    if ((c->flags & CF_TUNNEL) && httpUpstream) {
        // The upstream opens the tunnel; its answer goes back to the client.
        queueText(
            s, c->method + ' ' + c->urlParts.host + ':' + std::to_string(c->urlParts.port) + ' ' + c->protocol + '\n');
        queueHostLine(c, s);
        ByteBuffer& headers = s->forwardHeaders;
        if (headers.data != nullptr) queueOutput(s, headers.data + headers.start, headers.end - headers.start);
        bufferFree(&headers);
        return 1;
    }
    if ((c->flags & CF_TUNNEL) && !viaPeer) {
        // The tunnel relays from the first byte: no head goes upstream.
        s->headRead = true;
        bufferFree(&s->forwardHeaders);
        return 1;
    }
    // A peer and an HTTP upstream both take the absolute URL.
    queueRequestLine(c, s, viaPeer || httpUpstream);
    ByteBuffer& headers = s->forwardHeaders;
    if (headers.data != nullptr) queueOutput(s, headers.data + headers.start, headers.end - headers.start);
    bufferFree(&headers);
    if (viaPeer) {
        if (!c->proxyConnection.empty()) {
            queueText(s, "Proxy-Connection:");
            queueText(s, c->proxyConnection);
            queueText(s, "\n");
        }
        appendAnonAuthHeader(s);
    }
    return 1;
}

bool refusesTarget(const ServerState& server, const IpAddress& addr, uint16_t port) {
    int32_t p = ntohs(port);
    bool ownPort = p == server.port || (server.listeningPort != 0 && p == server.listeningPort) ||
                   (server.peerNet.anonPort != 0 && p == server.peerNet.anonPort);
    uint32_t host = ntohl(ipv4Of(addr));
    bool v4 = isIpv4(addr);
    // 0.0.0.0/8, :: and 127.0.0.0/8 all arrive here, and a connection from
    // 127.0.0.1 is trusted by the internal commands and the front end.
    if ((v4 && (host >> 24) == 0) || isUnset(addr) || addr == server.localhostAddr) return true;
    if ((v4 && (host >> 24) == 127) || addr == ipv6Loopback()) {
        if (ownPort) return true;
        return !inAnyRange(server.loopbackTargets, server.loopbackTargetCount, addr);
    }
    // Another address of this machine at our own port: a loop.
    if (!ownPort) return false;
    for (int32_t i = 0; i < server.ownAddressCount; i++) {
        if (server.ownAddresses[i] == addr) return true;
    }
    return false;
}

int choosePeers(Connection* s) {
    const char* refusal = nullptr;
    int choice = pickPeers(s, &refusal);
    if (choice == PEERS_REFUSED) {
        sendErrorPage(s, "%s", refusal);
        enterClosing(s);
    }
    return choice;
}

int connectUpstream(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    ServerState& server = *s->server;
    bool viaPeer = (s->peerFlags & PF_VIA_PEER) != 0;
    if (server.peerNet.anonProxy && server.peerNet.anonProxyBlockIntranet && !viaPeer && isIntranet(s->targetAddr)) {
        return refuse(s, kIntranetRefusal);
    }
    // The peer network is IPv4 alone: a member asking for an IPv6 target
    // could reach what no IPv4 range test can tell apart from the intranet.
    if ((s->peerFlags & PF_FROM_PEER) && !isIpv4(s->targetAddr)) return refuse(s, kIntranetRefusal);
    if (refusesTarget(server, s->targetAddr, s->targetPort)) return refuse(s, kLocalhostRefusal);
    s->lastActive = nowSeconds();
    if (reusable(s)) {
        enterConnected(s);
        return s->fd;
    }

    closeUpstream(s);
    s->exchanges = 0;
    s->totalOut = 0;
    s->totalIn = 0;
    // What a name was connected to; through an upstream that name is the
    // upstream's, never the origin's.
    const std::string& name = (s->peerFlags & PF_VIA_UPSTREAM) ? u->upstreamHost : s->urlParts.host;
    if (!viaPeer && !name.empty()) rememberAddress(server, name, s);

    sockaddr_storage to{};
    socklen_t toLength = toSockaddr(s->targetAddr, s->targetPort, &to);
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) {
        logError(&server, "Cannot make socket: %s\n", errnoText());
        sendConnectErrorPage(s, "Could not connect");
        enterClosing(s);
        return -1;
    }
    setNonBlocking(fd, 1);
    {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Completion shows as writability, failure as an error or hang-up.
    (void)connect(fd, reinterpret_cast<sockaddr*>(&to), toLength);
    u->connectedAddr = s->targetAddr;
    u->connectedPort = s->targetPort;
    s->fd = fd;
    s->peerClosed = false;
    bool handshake = beginUpstreamHandshake(s);
    // An address of the other family waits behind this one: it gets its
    // turn once this connect has had its head start.
    u->familyWaitEndsMs = 0;
    if (!viaPeer && !s->headStartTaken && u->nextCandidate < u->candidateCount &&
        isIpv4(u->candidates[u->nextCandidate].addr) != isIpv4(s->targetAddr)) {
        s->headStartTaken = true;
        u->familyWaitEndsMs = Clock::monotonicMs() + kFamilyHeadStartMs;
        if (server.nextFamilyWaitMs == 0 || u->familyWaitEndsMs < server.nextFamilyWaitMs)
            server.nextFamilyWaitMs = u->familyWaitEndsMs;
    }
    // A SOCKS or tunnel client's success reply waits for the connect to
    // complete (relay).
    enterConnecting(s, handshake);
    if (viaPeer && !startTls(s)) {
        sendConnectErrorPage(s, "Could not connect to any proxy");
        enterClosing(s);
        return -1;
    }
    return fd;
}

void retryLater(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    if (lookupPending(s) || u->candidates == nullptr) return;
    u->candidates = static_cast<Candidate*>(mustRealloc(u->candidates, sizeof(Candidate) * (u->candidateCount + 1)));
    u->candidates[u->candidateCount++] = Candidate{s->targetAddr, s->targetPort, 0};
}

int tryNextCandidate(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    // Until onResolved has taken a lookup's answer the candidates belong to
    // its worker, which may be writing them now.
    if (lookupPending(s)) return -1;
    if (u->nextCandidate >= u->candidateCount) return -1;
    Candidate next = u->candidates[u->nextCandidate];
    s->targetAddr = next.addr;
    s->targetPort = next.port;
    if (currentPeerEntry(s) != nullptr) notePeerFailure(s);
    u->nextCandidate++;
    if (next.peerRef != 0) patchAnonAuthHeader(s);
    // The connection in use has failed; never hand it the request again.
    if (s->fd != -1) closeUpstream(s);
    return connectUpstream(s);
}

void closeTls(Connection* c) {
    if (c->tls == nullptr) return;
    SSL_shutdown(c->tls);
    c->tls.reset();
    ERR_clear_error();
    c->tlsBio = nullptr;
}

After onResolved(Connection* c) {
    UpstreamConnection* u = upstreamOf(c);
    takeResolved(c);
    if (c->url == nullptr) return After::Keep;
    if (!isUnset(c->targetAddr)) {
        // A name with one local address among others is refused before any
        // connect: the later candidates are tried without a new lookup.
        for (int32_t i = 0; i < u->candidateCount; i++) {
            if (refusesTarget(*c->server, u->candidates[i].addr, u->candidates[i].port)) {
                refuse(c, kLocalhostRefusal);
                return After::CloseAfterOutput;
            }
        }
        // A connect that failed at once has queued its page.
        return connectUpstream(c) == -1 ? After::CloseAfterOutput : After::Keep;
    }
    const UrlParts& url = c->partner != nullptr ? c->partner->urlParts : c->urlParts;
    // Through an upstream proxy only the upstream's name was looked up.
    const std::string& name = (c->peerFlags & PF_VIA_UPSTREAM) ? u->upstreamHost : url.host;
    std::string host = escapeHtml(name.c_str());
    sendStatusPage(c, "502 Bad Gateway",
                   "Could not find: %s<br /><a href=\"diagdns.php?host=%s\">Diagnose DNS</a><br />", host.c_str(),
                   host.c_str());
    return After::DestroyNow;
}

}  // namespace marrowfen
