#pragma once
#include <cstddef>

struct ServerState;

ServerState* createServerState();
int requestShutdown(ServerState& server);
void setNonBlocking(int fd, int on);
const char* errnoText();
char* copyBounded(char* dest, const char* source, size_t size);
