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

// The access-log file "accessLogName", opened for appending with a buffer
// of its own; 0 after logging why it cannot be opened.
int openAccessLog(ServerState& server);
// Flushes and closes it.
void closeAccessLog(ServerState& server);
// Moves the numbered files up one (dropping the last), the log to ".0",
// and opens a new one; 0 when the log cannot be moved (it stays closed).
int rotateAccessLog(ServerState& server);

// Flushes the open access log; the event loop calls it when a wait times out
// with nothing to do.
void flushAccessLog(ServerState& server);
