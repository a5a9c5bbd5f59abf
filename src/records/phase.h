#pragma once
#include <cstdint>

namespace marrowfen {

struct Connection;

// Where a record stands in its exchange. Every change is made by one of the
// functions below (records/phase.cpp), which reads as the road of an
// exchange from top to bottom; what they still set beside the phase is
// checked against it in debug builds (phaseAgrees). Closing stands over
// whatever the record was doing.
enum class Phase : uint8_t {
    ReadingHead,             // a client's head arrives; its upstream record collects the lines
    WaitingForLogin,         // the client's head is complete and a login command runs
    ServingFromCache,        // the upstream record reads a cache file
    Resolving,               // a name lookup runs on a worker thread
    Connecting,              // an upstream connect (a bind's caller, a tunnel's confirmation) is awaited
    UpstreamHandshake,       // an upstream proxy's handshake on a fresh connection
    WaitingForResponseHead,  // the request goes out; the answer's head is awaited
    Relaying,                // bodies pass between the two records
    Tunnel,                  // raw bytes both ways until either side ends
    Draining,                // a client's answer is complete; its queue empties
    IdleBetweenRequests,     // an exchange has ended and the connection is kept
    Closing,                 // the loop destroys (or recycles) the record at its next pass
};
constexpr int kPhaseCount = static_cast<int>(Phase::Closing) + 1;

// The phase's name, for the log and tests.
const char* phaseName(Phase phase);

// The first byte of a client's next head, or the request line that hands an
// upstream record (new or kept) its next request.
void enterReadingHead(Connection* c);
// The client's login command runs; leaving it, the rules run again.
void enterLoginWait(Connection* c);
void leaveLoginWait(Connection* c);
// The upstream record answers from a cache file (its socket parked).
void enterServingFromCache(Connection* s);
// A cache file of an earlier exchange has been closed.
void leaveServingFromCache(Connection* s);
// A lookup runs for s; leaving it (answered, failed to start or given up),
// the connect follows or the exchange ends.
void enterResolving(Connection* s);
void leaveResolving(Connection* s);
// A fresh upstream connect has been started: the upstream handshake that
// beginUpstreamHandshake queued comes first, when there is one (its steps:
// handshakeStep). Leaving it, the upstream has confirmed.
void enterConnecting(Connection* s, bool handshake = false);
void leaveUpstreamHandshake(Connection* s);
// The upstream connection carries the request: a kept one at once, a fresh
// one once the connect completed (its first bytes went out, or the tunnel
// was confirmed). A tunnel whose client must hear of the connect stays
// Connecting until tunnelEstablished. Nothing changes for a record past its
// connect.
void enterConnected(Connection* s);
// A head has ended and the record relays: a tunnel (CONNECT, SOCKS, an
// upgrade) or a body.
void enterRelaying(Connection* c);
// A response head that switches protocols (101): both records relay raw bytes.
void enterTunnel(Connection* c);
// The upstream's answer is complete (responseDone): the client drains.
void enterResponseDone(Connection* client);
// The client's answer is a page or reply of ours, queued already.
void enterDraining(Connection* c);
// The exchange has ended and the record carries the next one: a client
// with its next request in hand reads it, any other waits idle.
void enterNextExchange(Connection* c);
// The record is done with: the loop destroys it, or recycles a kept client,
// at its next pass (isClosing).
void enterClosing(Connection* c);

// Whether the phase and the state flags say the same; debug builds assert it
// at every change and at each handler's start.
bool phaseAgrees(const Connection* c);
void checkPhase(const Connection* c);

}  // namespace marrowfen
