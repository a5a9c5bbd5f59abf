#pragma once
#include <cstddef>

#include "http/after.h"

namespace marrowfen {

struct Connection;

// One line of a client's request head: the line feed removed, a carriage
// return kept. DestroyNow when the request line is unusable, else Keep (a
// refusal answers with its page).
After handleRequestLine(Connection* c, char* line);

// Refuses a request whose head or framing cannot be trusted: one log line,
// a page with the status, nothing more goes upstream, and the connection
// closes once the page has gone.
void rejectRequest(Connection* c, const char* why, const char* line, size_t length,
                   const char* status = "400 Bad Request");

}  // namespace marrowfen
