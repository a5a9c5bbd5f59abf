#pragma once
#include <cstddef>

namespace marrowfen {

struct Connection;

// One line of a client's request head: the line feed removed, a carriage
// return kept. Answers 0 when the request line is unusable (the caller then
// destroys the client), else 1.
int handleRequestLine(Connection* c, char* line);

// Refuses a request whose head or framing cannot be trusted: one log line,
// a page with the status, nothing more goes upstream, and the connection
// closes once the page has gone.
void rejectRequest(Connection* c, const char* why, const char* line, size_t length,
                   const char* status = "400 Bad Request");

}  // namespace marrowfen
