#include "http/loop_events.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "admin/error_log.h"
#include "base/byte_buffer.h"
#include "base/clock.h"
#include "base/helpers.h"
#include "base/number_text.h"
#include "base/string_table.h"
#include "http/exchange.h"
#include "http/message_pages.h"
#include "http/router.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr int32_t kCapLogSeconds = 60;
constexpr int32_t kMaxCapLogged = 4096;

After connectFailed(Connection* c, const char* message) {
    sendConnectErrorPage(c, message);
    return After::DestroyNow;
}

const char* couldNotConnectText(const Connection* c) {
    return (c->peerFlags & PF_VIA_PEER) ? "Could not connect to any proxy" : "Could not connect";
}

}  // namespace

bool stillConnecting(const Connection* c) {
    if (!(c->flags & CF_SERVER_SIDE)) return false;
    // Through an upstream, the connect lasts until the upstream confirmed it.
    if (c->phase == Phase::UpstreamHandshake) return true;
    return c->bytesOut == 0 && (!outputDrained(c) || connectPending(c));
}

After onHangUp(Connection* c) {
    if (!stillConnecting(c)) return After::DestroyNow;
    return tryNextCandidate(c) == -1 ? connectFailed(c, couldNotConnectText(c)) : After::Keep;
}

After onSocketError(Connection* c) {
    if (!stillConnecting(c) || tryNextCandidate(c) == -1) return connectFailed(c, "Error with connection");
    return After::Keep;
}

int32_t upstreamDeadline(const Connection* c) {
    // A bind listener that nobody (allowed) has reached.
    if (bindListening(c)) return c->lastActive + c->server->timeOutSeconds;
    // A SOCKS exchange waits only while an upstream has to confirm it.
    if (!(c->flags & CF_SERVER_SIDE) || ((c->flags & CF_SOCKS) && c->phase != Phase::UpstreamHandshake))
        return kNoDeadline;
    // While the client is still sending its head, the upstream waits.
    if (c->partner && !inRelayMode(c->partner)) return kNoDeadline;

    const ServerState& server = *c->server;
    int32_t base = c->lastActive - ((c->peerFlags & PF_FROM_PEER) ? kPeerDiscountSeconds : 0);
    bool dataSeen = c->framer.bodyBytes() > 0 || (c->totalIn > 0 && !(c->flags & CF_TUNNEL));
    if (dataSeen) return base + server.dataTimeOutSeconds;
    if (c->peerFlags & PF_VIA_PEER) return c->lastActive + server.peerNet.anonProxyTimeout;
    return base + server.timeOutSeconds;
}

void endFamilyWaits(ServerState& server) {
    int64_t now = Clock::monotonicMs();
    int64_t next = 0;
    for (Connection* c = server.connections; c != nullptr; c = c->next) {
        if (!isUpstreamSide(c)) continue;
        UpstreamConnection* u = upstreamOf(c);
        if (u->familyWaitEndsMs == 0) continue;
        if (now >= u->familyWaitEndsMs) {
            u->familyWaitEndsMs = 0;
            // A connect that has not completed by now gives way (one socket
            // per record: the slow one is given up, not raced) and comes
            // again after the others.
            if (stillConnecting(c)) {
                retryLater(c);
                tryNextCandidate(c);
            }
        }
        if (u->familyWaitEndsMs != 0 && (next == 0 || u->familyWaitEndsMs < next)) next = u->familyWaitEndsMs;
    }
    server.nextFamilyWaitMs = next;
}

After onUpstreamTimeout(Connection* c) {
    if (bindListening(c)) {
        // The second reply says that no connection came.
        if (Connection* client = c->partner) {
            if (client->flags & CF_SOCKS4)
                queueOutput(client, kSocks4FailureReply, sizeof kSocks4FailureReply);
            else
                queueOutput(client, kSocksFailureReply, sizeof kSocksFailureReply);
        }
        return After::DestroyNow;
    }
    if (stillConnecting(c) && tryNextCandidate(c) != -1) return After::Keep;
    c->pageImage = "img/timed_out.jpg";
    return connectFailed(c, "Timed out");
}

bool idleBetweenRequests(const Connection* c) {
    if ((c->flags & CF_SERVER_SIDE) || c->phase != Phase::IdleBetweenRequests) return false;
    return c->fd != -1 && outputDrained(c);
}

bool stalledInHead(const Connection* c) {
    if ((c->flags & (CF_SERVER_SIDE | CF_TUNNEL)) || c->phase != Phase::ReadingHead) return false;
    if (c->fd == -1 || inRelayMode(c)) return false;
    return c->url != nullptr || headLinesTaken(c) || !bufferIsEmpty(&c->in);
}

int32_t headSince(const Connection* c) {
    int32_t started = clientOf(c)->headStarted;
    return started != 0 ? started : c->lastActive;
}

int32_t clientIdleDeadline(const Connection* c) {
    int32_t limit = c->server->idleTimeOutSeconds;
    if (limit <= 0) return kNoDeadline;
    // Counted from the head's first byte: a byte now and then buys no time.
    if (stalledInHead(c)) return headSince(c) + limit;
    if (idleBetweenRequests(c) || silentSinceAccept(c)) return c->lastActive + limit;
    return kNoDeadline;
}

bool silentSinceAccept(const Connection* c) {
    // Not a byte yet: no PROXY header, no SOCKS greeting, no request line.
    if ((c->flags & CF_SERVER_SIDE) || c->phase != Phase::ReadingHead) return false;
    return c->exchanges == 0 && c->bytesIn == 0 && c->fd != -1 && !c->partner && outputDrained(c);
}

bool overConnectionCap(ServerState& server, const IpAddress& addr) {
    int32_t cap = server.maxConnectionsPerAddress;
    if (cap <= 0) return false;
    int32_t open = 0;
    for (const Connection* c = server.connections; c != nullptr && open < cap; c = c->next)
        if (!(c->flags & CF_SERVER_SIDE) && c->fd != -1 && c->remoteAddr == addr) open++;
    if (open < cap) return false;
    // One line a minute per address: a flood must not flood the log as well.
    std::string shown = ipText(addr);
    int32_t now = nowSeconds();
    TableEntry* logged = tableFind(&server.capLogged, shown.c_str());
    if (logged == nullptr || logged->stamp <= now - kCapLogSeconds) {
        if (logged == nullptr && server.capLogged.count >= kMaxCapLogged) tableClear(&server.capLogged);
        tableSet(&server.capLogged, shown.c_str(), "", true);
        logError(&server, "Too many connections from %s (maxConnectionsPerAddress %i): closed\n", shown.c_str(), cap);
    }
    return true;
}

void startTlsAccept(Connection* c) {
    ServerState& server = *c->server;
    UniqueBio owned(BIO_new_socket(c->fd, BIO_NOCLOSE));
    SSL* tls = owned && server.tlsContext ? SSL_new(server.tlsContext) : nullptr;
    if (!tls) {
        sendErrorPage(c, "SSL error: %s", ERR_error_string(ERR_get_error(), nullptr));
        return;
    }
    c->tls.reset(tls);
    BIO* bio = owned.release();
    SSL_set_bio(tls, bio, bio);
    BIO_set_nbio_accept(bio, 1);
    BIO_set_nbio(bio, 1);
    c->tlsBio = bio;
    int r = SSL_accept(tls);
    if (r < 0) {
        int err = SSL_get_error(tls, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            sendErrorPage(c, "SSL accept error: %s", ERR_error_string(static_cast<unsigned long>(err), nullptr));
    }
}

}  // namespace marrowfen
