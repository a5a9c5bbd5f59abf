#pragma once
#include <cstdint>

namespace marrowfen {

struct ServerState;

// The requests that wait for a login command. The commands' pidfds are in
// the wait while they run; the wait is bounded by their time limits and by
// the starts of the queued ones.

// Brings the watched pidfds in line with the running commands and answers
// how long the wait may last for them at most (-1: no bound).
int32_t watchLoginCommands(ServerState& server);
// After the wait: when a limit or a start was due, runs the jobs.
void afterLoginWait(ServerState& server);
// The stop: the pidfds leave the wait and the commands end.
void endLoginWait(ServerState& server);

}  // namespace marrowfen
