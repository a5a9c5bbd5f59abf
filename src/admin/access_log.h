#pragma once
#include <string>

#include "core/connection.h"

struct ServerState;

// Writes the access-log line of a finished exchange (server-side records
// only) and counts the exchange in the statistics. Called by endExchange
// while the record's url and counters are still set.
void writeAccessLogLine(Connection* c);

// The line writeAccessLogLine writes for an exchange that ends at `now`,
// line end included.
std::string formatAccessLogLine(const Connection* c, TimeMs now);

// Flushes the open access log; the event loop calls it when a wait times out
// with nothing to do.
void flushAccessLog(ServerState& server);
