#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/date_stamp.h"
#include "base/ip_address.h"
#include "http1/body_framer.h"
#include "http1/message_head.h"
#include "records/url_parts.h"

namespace marrowfen {

// A login (its authCache key) and what the command said of it.
struct LoginVerdict {
    std::string key;
    bool valid;
};

// What one exchange of a record holds: its head as parsed, the framing and
// counts of its body, its logins and the target it was routed to. The
// record starts each exchange afresh (resetExchange, from endExchange); its
// connection, buffers and totals stay with the Connection.
// The steps of an upstream proxy's handshake (Phase::UpstreamHandshake):
// what the upstream's next bytes must be.
enum class HandshakeStep : uint8_t {
    Socks5Method,  // SOCKS 5 greeting sent, the method choice awaited
    Socks5Reply,   // connect request sent, the reply awaited
    HttpConnect,   // a SOCKS client's CONNECT sent to an HTTP upstream, its answer awaited
};

struct Exchange {
    UrlParts urlParts;
    std::string method;
    std::string protocol;
    int32_t status = 0;
    // The head as read so far (a client's request, a server side's
    // response); once it is read whole the record relays.
    RequestHead requestHead;
    ResponseHead responseHead;
    bool headRead = false;
    // A SOCKS client's next message of the negotiation (http/socks.h).
    int32_t socksStage = 0;
    uint32_t peerFlags = 0;
    DateStamp ifModifiedSince{};
    // The client's If-Modified-Since line in the partner's forwardHeaders
    // (offset from its start, length with the line feed; 0 = none).
    int32_t heldRevalidationAt = 0;
    int32_t heldRevalidationLength = 0;
    DateStamp lastModified{};
    DateStamp expires{};
    std::string credentials;
    std::string proxyConnection;
    // Field names listed in the current head's Connection lines (lower
    // case, comma-separated): they end at this hop.
    std::string connectionNames;
    uint32_t headMarks = 0;
    std::string authUser;
    int64_t bytesIn = 0;
    // Where the current body ends, and how much of it came; the size lines
    // of chunks give the data bytes the log shows. Until a head says
    // otherwise bytes run to the connection's end: a tunnel has no head.
    BodyFramer framer = BodyFramer::untilClose();
    int64_t pageBytes = 0;  // of a page of ours the client got for this exchange
    int64_t bytesOut = 0;
    IpAddress targetAddr;  // unset: not known (yet)
    uint16_t targetPort = 0;
    int32_t peerSlot = 0;
    // The answers this request got for its logins: every rule pass of one
    // request takes the same one, and the command runs once for it.
    std::vector<LoginVerdict> loginVerdicts;
    // Upstream handshake of a fresh connection, read in its phase alone:
    // while it runs only the first handshakeQueued bytes of out may be sent.
    HandshakeStep handshakeStep = HandshakeStep::Socks5Method;
    int32_t handshakeQueued = 0;
    // The other family's head start was given: once per exchange, so that a
    // far origin is not given up at every turn.
    bool headStartTaken = false;
    // The answer is a stored copy (a cache file, or memory), not the
    // origin's: the log says "read" and counts it as cached.
    bool answeredFromCache = false;
};

// Whether a text or the login list has storage of its own to keep.
bool exchangeHoldsStorage(const Exchange& e);
// resetExchange when exchangeHoldsStorage.
void resetKeepingStorage(Exchange& e);

// Every field as Exchange{} has it, but the texts and the login list keep
// their storage: the next request on a kept connection fills them again
// without allocating. A text field added here belongs in the lists of
// records/exchange.cpp too.
inline void resetExchange(Exchange& e) {
    if (exchangeHoldsStorage(e))
        resetKeepingStorage(e);
    else
        e = Exchange{};
}

}  // namespace marrowfen
