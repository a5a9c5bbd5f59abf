#pragma once

namespace marrowfen {

struct Connection;
struct ServerState;

// The end of one exchange: the access-log line, the cache file settled, the
// record emptied for the next request (final: it is being destroyed).
void endExchange(Connection* c, int final);
// Ends the exchange once both halves are done; 0 when the record is finished
// (recycled for keep-alive, or marked closing).
int checkFinished(Connection* c);
void closeOrRecycle(ServerState& server, Connection* c);
void destroyConnection(Connection* c);

}  // namespace marrowfen
