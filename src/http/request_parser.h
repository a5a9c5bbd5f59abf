#pragma once
#include <cstddef>

#include "http/head_read.h"

namespace marrowfen {

struct Connection;

// Reads on in the client's head at the start of c->in and acts on each line
// read, in order; a line at fault refuses the request (rejectRequest), or
// with no protocol ends the connection (DestroyNow). Once the head's empty
// line was read its bytes are consumed: `complete`.
HeadRead readRequestHead(Connection* c);

// Refuses a request whose head or framing cannot be trusted: one log line,
// a page with the status, nothing more goes upstream, and the connection
// closes once the page has gone.
void rejectRequest(Connection* c, const char* why, const char* line, size_t length,
                   const char* status = "400 Bad Request");

}  // namespace marrowfen
