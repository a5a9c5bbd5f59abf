#pragma once
#include <cstdint>

namespace marrowfen {

struct Connection;

// A response body with at least this much still to come (one that ends with
// the connection: once this much has come) may pass from the upstream socket
// to the client's through a pipe, never through user space.
constexpr int64_t kSpliceMinBody = 64 * 1024;
// What spliceBody answers when the road is closed (no pipe) or the socket
// had nothing yet.
constexpr int64_t kSpliceNone = -2;

// Whether the next read of the relaying upstream record s may splice: both
// sockets plain, nothing of the body needed here (no cache copy, no chunks to
// follow), and a body left that is large. The client's queue must be sent
// first.
bool splicesBody(const Connection* s);
// Moves up to `most` body bytes from s's socket to its partner's. What the
// client's socket does not take at once goes into its queue, so the usual
// writes and flow control carry on. Answers the bytes read, 0 at end of
// stream, -1 on a read failure (errno set), or kSpliceNone.
int64_t spliceBody(Connection* s, int64_t most);

}  // namespace marrowfen
