#pragma once
#include <climits>
#include <cstdint>

#include "http/after.h"

#include "base/ip_address.h"

namespace marrowfen {

struct Connection;
struct ServerState;

// What the event loop's findings mean for HTTP: a socket that hung up or
// failed, a wait that ran out, a client that sits idle, a client that came
// in on the peer port. The loop finds these; what follows is decided here.

// A request served for a peer times out this much earlier than the limits
// say, so that the peer's own time-out does not strike first.
constexpr int32_t kPeerDiscountSeconds = 5;
// The answer of upstreamDeadline for a record no upstream limit applies to.
constexpr int32_t kNoDeadline = INT32_MAX;

// A server-side record that has sent nothing yet while its request waits in
// out; through an upstream proxy, until the upstream has confirmed the connect.
bool stillConnecting(const Connection* c);

// The socket of c hung up. A connect still under way goes on with the next
// candidate; when none is left the client gets the "Could not connect" page
// ("Could not connect to any proxy" through a peer) and c is to be
// destroyed. Any other record is to be destroyed without a page.
After onHangUp(Connection* c);
// The socket of c reported an error. A connect still under way goes on with
// the next candidate; otherwise the client gets the "Error with connection"
// page and c is to be destroyed.
After onSocketError(Connection* c);

// The time at which server-side c has waited too long for its upstream:
// under the data limit once data has come in, else under the connect limit
// (through a peer, the peer limit). kNoDeadline for a client, for a SOCKS
// exchange without an upstream handshake, and while the client is still
// sending its head.
int32_t upstreamDeadline(const Connection* c);
// c's deadline has passed. A connect still under way goes on with the next
// candidate; otherwise the client gets the "Timed out" page and c is to be
// destroyed.
After onUpstreamTimeout(Connection* c);
// Connects whose head start over an address of the other family is over
// (ServerState::nextFamilyWaitMs has come) try that address now.
void endFamilyWaits(ServerState& server);

// A keep-alive client that has finished an exchange and sent nothing since.
bool idleBetweenRequests(const Connection* c);
// A client that has sent part of a head (HTTP or SOCKS) and waits for the
// rest (its login command aside): like an idle client, the idle time-out
// closes it, counted from the head's first byte.
bool stalledInHead(const Connection* c);
// When the head began (its first byte), for a client stalledInHead.
int32_t headSince(const Connection* c);
// When the idle time-out closes client c: idle, silent or in a head;
// kNoDeadline when it does not apply.
int32_t clientIdleDeadline(const Connection* c);
// A client that has not sent a byte since it connected: it holds a
// descriptor just as an idle keep-alive client does, but only the idle
// time-out closes it (one that just connected may have its request on the way).
bool silentSinceAccept(const Connection* c);

// Whether a new client from addr (network order) would pass the open
// connections that maxConnectionsPerAddress allows one address; logs that
// at most once a minute per address.
bool overConnectionCap(ServerState& server, const IpAddress& addr);

// A client accepted on the peer port: its TLS layer on its socket and the
// first step of the handshake, which otherwise completes inside the first
// reads and writes. A failure is answered with a message page, which goes
// out only to a record that holds a request already.
void startTlsAccept(Connection* c);

}  // namespace marrowfen
