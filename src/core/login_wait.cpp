#include "core/login_wait.h"

#include <vector>

#include "access/user_auth.h"
#include "core/event_loop.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

std::vector<int> watchedFds;  // pidfds of the running login commands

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

int32_t watchLoginCommands(ServerState& server) {
    watchRunning(server);
    return loginPollLimitMs(server);
}

void afterLoginWait(ServerState& server) {
    if (loginPollLimitMs(server) == 0) resumeWaiters(server);
}

void endLoginWait(ServerState& server) {
    unwatchAll();
    endLoginCommands(server);
}

}  // namespace marrowfen
