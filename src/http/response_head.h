#pragma once
#include "http/after.h"

namespace marrowfen {

struct Connection;

// One line of a server-side record's response head (line feed removed, a
// carriage return kept). It is queued unchanged for the client. DestroyNow
// when the status line or a header is unusable (the client has its page).
After handleResponseLine(Connection* s, char* line);
// The empty line that ends a response head: settles the body length and
// starts the cache copy. Answers 0 when the relay engine must stop the head
// end (the cached copy replaces the response), else 1.
int finishResponseHead(Connection* s);
// An interim answer (1xx other than 101): its head is relayed and the real
// response head follows on the same connection.
bool isInterimResponse(const Connection* s);

}  // namespace marrowfen
