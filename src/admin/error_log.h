#pragma once

struct ServerState;

// One error-log line: "%08x:" with the current time, then the message as
// formatted (it carries its own line end). Null server: standard error.
void logError(ServerState* server, const char* format, ...) __attribute__((format(printf, 2, 3)));
int openErrorLog(ServerState& server);
void closeErrorLog(ServerState& server);
