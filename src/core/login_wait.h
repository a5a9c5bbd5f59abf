#pragma once
#include <cstdint>

namespace marrowfen {

struct ServerState;

// The requests that wait for a login command. The commands' pidfds are in
// the wait while they run; a timer of the loop stands at the next of their
// time limits and of the starts of the queued ones.

// Brings the watched pidfds and the timer in line with the commands.
void watchLoginCommands(ServerState& server);
// The stop: the pidfds leave the wait and the commands end.
void endLoginWait(ServerState& server);

}  // namespace marrowfen
