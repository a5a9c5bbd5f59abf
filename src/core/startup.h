#pragma once
#include <cstddef>

struct ServerState;

ServerState* createServerState();
// Releases the record and everything it still owns: records, rules, texts,
// tables, the peer list, the cleaner's walk, open logs and listeners.
void releaseServerState(ServerState* server);
int requestShutdown(ServerState& server);
void setNonBlocking(int fd, int on);
const char* errnoText();
char* copyBounded(char* dest, const char* source, size_t size);
