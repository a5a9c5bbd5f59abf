#pragma once
#include "http/head_read.h"

namespace marrowfen {

struct Connection;

// Reads on in a server-side record's response head at the start of s->in
// and takes each line read in order, held unchanged for the client.
// DestroyNow when the status line or a header is unusable (the client has
// its page). Once the head's empty line was read its bytes are consumed:
// `complete`.
HeadRead readResponseHead(Connection* s);
// The empty line that ends a response head: settles the body length and
// starts the cache copy. Answers 0 when the relay engine must stop the head
// end (the cached copy replaces the response), else 1.
int finishResponseHead(Connection* s);
// An interim answer (1xx other than 101): its head is relayed and the real
// response head follows on the same connection.
bool isInterimResponse(const Connection* s);

}  // namespace marrowfen
