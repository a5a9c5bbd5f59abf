#pragma once
#include <cstdint>

#include "http/after.h"

#include "base/ip_address.h"

namespace marrowfen {

struct Connection;
struct ServerState;

// The empty line that ends a head. Client side: routeRequest; server side:
// finishResponseHead. Answers 1 when the relay engine goes on with the head
// end (forwards the empty line and body bytes, enters relay mode), 0 when it
// must stop there.
int headComplete(Connection* c);

// Turns the parsed request of client c into upstream traffic; same answer as
// headComplete.
int routeRequest(Connection* c);

// Relays the whole stored response of server-side s at once when s was just
// set to serve a copy held in memory (serveFromCache and the unexpired
// shortcut may choose one); nothing otherwise. The relay calls it where a
// routed head ends (after routeRequest answered 0), the 304 path where it
// chose the copy.
void relayMemoryCopy(Connection* s);

// Opens (or reuses) the upstream socket of server-side s. Answers the socket,
// or -1 when the target is refused (a page is queued and s marked closing).
int connectUpstream(Connection* s);

// Whether addr:port (port in network order) is this machine where a request
// must not reach it: 0.0.0.0/8, ::, 127.0.0.1, loopback (127.0.0.0/8, ::1)
// outside loopbackTargets, and any address of ours at our main or peer port.
bool refusesTarget(const ServerState& server, const IpAddress& addr, uint16_t port);

// Moves s on to its next candidate address. Answers -1 when none is left,
// else what connectUpstream answers for it.
int tryNextCandidate(Connection* s);
// The address being connected goes to the end of the candidates, to be
// tried again once the others failed (a connect given up for the other
// family's head start may only have been slow).
void retryLater(Connection* s);

// Called by the event loop when the wake-up pipe of c's lookup is readable:
// takes the result (takeResolved) and connects (Keep; CloseAfterOutput when
// the connect was refused or failed at once, its page queued), or answers
// the client with the "Could not find" page (DestroyNow).
After onResolved(Connection* c);

// The peer-network members for server-side s (pickPeers); when the network
// must abort, the client gets the page, s is marked closing and the answer
// is PEERS_REFUSED.
int choosePeers(Connection* s);

// Shuts down and frees the TLS layer of c, if any.
void closeTls(Connection* c);

}  // namespace marrowfen
