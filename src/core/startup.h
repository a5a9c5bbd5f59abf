#pragma once

namespace marrowfen {

struct ServerState;

// withErrorLog false: messages go to standard error and marrowfen.log, which
// a running server may be writing, is left alone.
ServerState* createServerState(bool withErrorLog = true);
// Releases the record and everything it still owns: records, rules, texts,
// tables, the peer list, the cleaner's walk, open logs and listeners.
void releaseServerState(ServerState* server);
int requestShutdown(ServerState& server);

}  // namespace marrowfen
