#pragma once

namespace marrowfen {

struct ServerState;

ServerState* createServerState();
// Releases the record and everything it still owns: records, rules, texts,
// tables, the peer list, the cleaner's walk, open logs and listeners.
void releaseServerState(ServerState* server);
int requestShutdown(ServerState& server);

}  // namespace marrowfen
