#include "core/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "access/config.h"
#include "admin/access_log.h"
#include "admin/error_log.h"
#include "base/clock.h"
#include "cache/cache_cleaner.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// A signal handler can reach nothing but these.
volatile sig_atomic_t stopSignalSeen = 0;
volatile sig_atomic_t reloadSignalSeen = 0;
volatile sig_atomic_t reopenSignalSeen = 0;
int wakePipe[2] = {-1, -1};

void wakeLoop() { writeWakeByte(wakePipe[1]); }

void onStopSignal(int) {
    stopSignalSeen = 1;
    wakeLoop();
}

void onReopenSignal(int signal) {
    if (signal == SIGHUP) reloadSignalSeen = 1;
    reopenSignalSeen = 1;
    wakeLoop();
}

void onClockMoved(int) { wakeLoop(); }

}  // namespace

void installSignals() {
    if (wakePipe[0] == -1 && pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onReopenSignal;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    if (Clock::movable()) {
        sa.sa_handler = onClockMoved;
        sigaction(SIGUSR2, &sa, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &workerSignals(), nullptr);
}

void writeWakeByte(int fd) {
    int saved = errno;
    ssize_t written = write(fd, "", 1);
    (void)written;
    errno = saved;
}

const sigset_t& workerSignals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&s, signal);
        return s;
    }();
    return set;
}

bool stopRequested() { return stopSignalSeen != 0; }

int wakeDescriptor() { return wakePipe[0]; }

void drainWakes() {
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {}
}

void sleepUnlessStopped(unsigned micros) {
    if (wakePipe[0] == -1) {
        usleep(micros);
        return;
    }
    int64_t end = Clock::monotonicMs() + micros / 1000;
    for (int64_t left = micros / 1000; left > 0 && !stopSignalSeen; left = end - Clock::monotonicMs()) {
        pollfd p{wakePipe[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0 && !stopSignalSeen) drainWakes();
    }
}

bool reloadWhenDue(ServerState& server, int32_t now) {
    // New files under the old names, for the lines from now on.
    if (reopenSignalSeen) {
        reopenSignalSeen = 0;
        reopenErrorLog(server);
        if (server.accessLog) closeAccessLog(server);
        openAccessLog(server);
    }
    if (reloadSignalSeen) {
        reloadSignalSeen = 0;
        server.configMtime = 0;
        server.configNextCheck = 0;
    }
    // The master reads the same file and reports its problems once for
    // the server; a worker's copies of those lines would only repeat them.
    int32_t readAt = server.configMtime;
    if (server.workerNumber) muteErrorLogOnThisThread(true);
    checkConfig(server, now);
    if (server.workerNumber) muteErrorLogOnThisThread(false);
    if (!server.workerNumber) watchCacheLimit(server);  // the master cleans for its workers
    return server.configMtime != readAt;
}

}  // namespace marrowfen
