#include "core/login_wait.h"

#include <vector>

#include "access/user_auth.h"
#include "base/clock.h"
#include "base/timer_heap.h"
#include "core/event_loop.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

std::vector<int> watchedFds;  // pidfds of the running login commands
Timer limitTimer{};           // the next time limit or throttled start of a command

void unwatchAll() {
    for (int fd : watchedFds) unwatchExtraDescriptor(fd);
    watchedFds.clear();
}

void watchRunning(ServerState& server);

// Login commands that have answered (or overrun their limit) let the
// requests that waited for them go on; queued ones that may run start.
void resumeWaiters(ServerState& server) {
    unwatchAll();
    std::vector<Connection*> ready;
    runLoginJobs(server, &ready);
    for (Connection* c : ready) {
        markRecordChanged(c);
        actOn(c, resumeRequest(c));
    }
    watchRunning(server);
}

void commandEnded(ServerState& server, void*) { resumeWaiters(server); }

void limitDue(void* server) { resumeWaiters(*static_cast<ServerState*>(server)); }

// The pidfds leave before a job closes them: a number can come back at once
// as a client's socket.
void watchRunning(ServerState& server) {
    static std::vector<int> now;
    loginWaitFds(server, &now);
    if (now == watchedFds) return;
    unwatchAll();
    for (int fd : now)
        if (watchExtraDescriptor(fd, commandEnded, nullptr)) watchedFds.push_back(fd);
}

}  // namespace

void watchLoginCommands(ServerState& server) {
    watchRunning(server);
    int32_t limit = loginPollLimitMs(server);
    if (limit < 0) {
        cancelTimer(limitTimer);
        return;
    }
    // Only ever earlier: a poll due "in 20 ms" asked again at every pass
    // would otherwise never come while passes follow each other faster.
    int64_t due = Clock::wallMs() + limit;
    if (!TimerHeap::armed(limitTimer) || due < limitTimer.deadlineMs) addTimer(limitTimer, due, limitDue, &server);
}

void endLoginWait(ServerState& server) {
    cancelTimer(limitTimer);
    unwatchAll();
    endLoginCommands(server);
}

}  // namespace marrowfen
