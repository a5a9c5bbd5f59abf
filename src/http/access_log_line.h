#pragma once
#include <string>

#include "records/connection.h"

namespace marrowfen {

// Writes the access-log line of a finished exchange (server-side records
// only) and counts the exchange in the statistics. Called by endExchange
// while the record's url and counters are still set.
void writeAccessLogLine(Connection* c);

// The line writeAccessLogLine writes for an exchange that ends at `now`,
// line end included.
std::string formatAccessLogLine(const Connection* c, TimeMs now);

}  // namespace marrowfen
