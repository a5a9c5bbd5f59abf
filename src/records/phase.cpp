#include "records/phase.h"

#include <cassert>
#include <cstdio>

#include "base/byte_buffer.h"
#include "records/connection.h"

namespace marrowfen {

// The road of one exchange. A client:
//   ReadingHead -> [WaitingForLogin -> ReadingHead] -> Relaying | Tunnel
//   -> Draining -> IdleBetweenRequests (kept) | Closing.
// Its upstream record (new, or kept from the client's last exchange):
//   ReadingHead -> ServingFromCache
//               | [Resolving] -> Connecting | UpstreamHandshake
//                 -> WaitingForResponseHead -> Relaying | Tunnel
// (a CONNECT or SOCKS connect: Connecting -> Tunnel once its client is told)
//   -> IdleBetweenRequests (kept) | Closing.
// A page or a refusal takes either record to Closing from anywhere.

namespace {

// A record marked for closing stays so, whatever else this pass does to it;
// only the start of its next exchange takes it out (enterNextExchange).
void setPhase(Connection* c, Phase next) {
    if (c->phase != Phase::Closing) c->phase = next;
}

bool past(Phase phase) {
    return phase != Phase::ReadingHead && phase != Phase::Connecting && phase != Phase::UpstreamHandshake;
}

constexpr const char* kPhaseNames[kPhaseCount] = {
    "reading head",
    "waiting for login",
    "serving from cache",
    "resolving",
    "connecting",
    "upstream handshake",
    "waiting for response head",
    "relaying",
    "tunnel",
    "draining",
    "idle",
    "closing",
};

}  // namespace

const char* phaseName(Phase phase) { return kPhaseNames[static_cast<int>(phase)]; }

// relay.cpp readHandler (a client's first byte after an exchange),
// request_parser.cpp takeRequestLine (the client and its upstream record).
void enterReadingHead(Connection* c) {
    if (c->phase == Phase::IdleBetweenRequests) setPhase(c, Phase::ReadingHead);
    checkPhase(c);
}

// access/user_auth.cpp: the login command of a rule runs, and has answered.
void enterLoginWait(Connection* c) {
    setPhase(c, Phase::WaitingForLogin);
    checkPhase(c);
}

void leaveLoginWait(Connection* c) {
    if (c->phase == Phase::WaitingForLogin) c->phase = Phase::ReadingHead;
}

// cache/cache_store.cpp serveFile: an unexpired copy, or a 304 for a stored one.
void enterServingFromCache(Connection* s) {
    s->answeredFromCache = true;
    setPhase(s, Phase::ServingFromCache);
    checkPhase(s);
}

// http/exchange.cpp endExchange: the file is closed; the exchange's end
// clears answeredFromCache with the rest of it.
void leaveServingFromCache(Connection* s) {
    if (s->phase == Phase::ServingFromCache) s->phase = Phase::IdleBetweenRequests;
}

// net/resolver.cpp startResolve, and takeResolved / detachResolve.
void enterResolving(Connection* s) {
    setPhase(s, Phase::Resolving);
    checkPhase(s);
}

void leaveResolving(Connection* s) {
    if (s->phase == Phase::Resolving) s->phase = Phase::Connecting;
}

// http/router.cpp connectUpstream (after beginUpstreamHandshake), and a
// SOCKS bind's listener (http/socks.cpp handleBind).
void enterConnecting(Connection* s, bool handshake) {
    setPhase(s, handshake ? Phase::UpstreamHandshake : Phase::Connecting);
    checkPhase(s);
}

// http/upstream_proxy.cpp handshakeDone.
void leaveUpstreamHandshake(Connection* s) {
    s->handshakeQueued = 0;
    if (s->phase == Phase::UpstreamHandshake) s->phase = Phase::Connecting;
    enterConnected(s);
}

// http/router.cpp connectUpstream (a kept connection), http/relay.cpp
// writeHandler (the first bytes sent), acceptSocksBind, and
// leaveUpstreamHandshake.
void enterConnected(Connection* s) {
    if (!(s->flags & CF_SERVER_SIDE) || past(s->phase) || s->phase == Phase::UpstreamHandshake) return;
    if (confirmsConnect(s)) {
        setPhase(s, Phase::Connecting);
        checkPhase(s);
        return;
    }
    bool relay = inRelayMode(s);
    bool tunnel = relay && (s->flags & (CF_TUNNEL | CF_SOCKS));
    setPhase(s, tunnel ? Phase::Tunnel : relay ? Phase::Relaying : Phase::WaitingForResponseHead);
    checkPhase(s);
}

// http/relay.cpp finishHead (either record at the end of its head) and
// holdUnrouted (a client answered another way), tunnelEstablished, the
// SOCKS handlers (http/socks.cpp), flushResponseHead (101 Switching).
void enterRelaying(Connection* c) {
    // A cache file's head and body are read as an origin's would be. A copy
    // from memory may be whole before the client's head is: it drains.
    if (c->phase == Phase::WaitingForLogin || c->phase == Phase::ServingFromCache || c->phase == Phase::Draining)
        return;
    bool tunnel = (c->flags & (CF_TUNNEL | CF_SOCKS)) != 0;
    setPhase(c, tunnel ? Phase::Tunnel : Phase::Relaying);
    checkPhase(c);
}

void enterTunnel(Connection* c) {
    setPhase(c, Phase::Tunnel);
    checkPhase(c);
}

// http/relay.cpp endOfBodyCheck: the upstream's answer is complete.
void enterResponseDone(Connection* client) {
    setPhase(client, Phase::Draining);
    checkPhase(client);
}

// http/request_parser.cpp rejectRequest, http/socks.cpp refused: the answer
// is our own page or reply, already queued.
void enterDraining(Connection* c) {
    setPhase(c, Phase::Draining);
    checkPhase(c);
}

// http/exchange.cpp endExchange: what is left of the exchange's state goes.
void enterNextExchange(Connection* c) {
    c->flags &= CF_SERVER_SIDE | CF_KEEP_ALIVE;
    c->tls.clearConditions();
    bool client = !(c->flags & CF_SERVER_SIDE);
    // A client's unread input is its next request (pipelining).
    c->phase = client && !bufferIsEmpty(&c->in) ? Phase::ReadingHead : Phase::IdleBetweenRequests;
    checkPhase(c);
}

// Pages, refusals, a finished exchange without keep-alive (http/,
// exchange.cpp checkFinished): the loop ends the record at its next pass
// (isClosing).
void enterClosing(Connection* c) { c->phase = Phase::Closing; }

bool phaseAgrees(const Connection* c) {
    Phase p = c->phase;
    if (p == Phase::Closing) return true;
    if ((p == Phase::ServingFromCache) != c->answeredFromCache) return false;
    bool serverSide = (c->flags & CF_SERVER_SIDE) != 0;
    switch (p) {
    case Phase::ServingFromCache:
    case Phase::Resolving:
    case Phase::Connecting:
    case Phase::UpstreamHandshake:
    case Phase::WaitingForResponseHead:
        return serverSide;
    case Phase::WaitingForLogin:
        return !serverSide;
    case Phase::Relaying:
    case Phase::Tunnel:
        return inRelayMode(c);
    case Phase::Draining:
        return !serverSide;
    case Phase::IdleBetweenRequests:
        return c->url == nullptr && !inRelayMode(c);
    default:
        return true;
    }
}

void checkPhase([[maybe_unused]] const Connection* c) {
#ifndef NDEBUG
    if (!phaseAgrees(c))
        fprintf(stderr, "phase %s disagrees: flags %x headRead %i url %s\n", phaseName(c->phase), c->flags, c->headRead,
                c->url ? c->url : "-");
#endif
    assert(phaseAgrees(c));
}

}  // namespace marrowfen
