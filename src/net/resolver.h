#pragma once

#include <string>

#include "base/ip_address.h"
#include "net/resolver_job.h"

namespace marrowfen {

struct Connection;
struct ServerState;

// Starts a lookup of the partner's URL host for server-side record c on a
// worker thread; c's fd is the wake-up pipe until onResolved. Answers 1.
int startResolve(Connection* c);
// The body of a worker thread: looks the host up, writes the result into the
// record if it still waits, then frees the job.
void resolverWorker(ResolverJob* job);
// The finished lookup of c, once its wake-up pipe is readable: the worker is
// joined, the pipe closed, and c left Resolving with targetAddr set (0
// when the name was not found). What follows is onResolved's (http/router.h).
void takeResolved(Connection* c);
// Gives up c's running lookup: afterwards no worker touches c, and c's pipe
// is closed.
void detachResolve(Connection* c);
// The address of host without a lookup, into s->targetAddr: a numeric host
// (dotted, or an IPv6 literal in brackets), or where a connect to the name
// went less than a minute ago; the name's other addresses then become s's
// further candidates.
bool knownAddress(ServerState& server, const char* host, Connection* s);
// Notes that name is being connected to at s->targetAddr, and its other
// looked-up addresses (s's candidates) behind it.
void rememberAddress(ServerState& server, const std::string& name, const Connection* s);
// Worker threads still running: those whose record waits (the server's
// resolversRunning) and those whose record gave its lookup up.
int32_t resolverWorkersRunning(const ServerState& server);

}  // namespace marrowfen
