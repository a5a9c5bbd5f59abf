// The master of workers: no loop of its own, only a wait on its signals and
// a tick a few times a second for what the server does once, not per worker.
#include "core/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "access/config.h"
#include "admin/access_log.h"
#include "admin/error_log.h"
#include "anon/peer_net.h"
#include "base/helpers.h"
#include "cache/cache_cleaner.h"
#include "core/event_loop.h"
#include "core/signals.h"
#include "net/resolver.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// What the master and its workers share, mapped before the first fork:
// set 0 holds what server.info held at start, set i worker i's counts.
struct SharedArea {
    ServerStats stats[kMaxWorkers + 1];
    PeerShare peers;
    uint32_t cacheGenerations[kCacheGenerationSlots];
};

constexpr int kTickMs = 250;
// Workers given this long to end after SIGTERM, then killed.
constexpr int kStopWaitSeconds = 30;
// A worker that dies sooner after its start waits this long to be restarted,
// so that one that cannot run does not fork without end.
constexpr int kQuickDeathSeconds = 2;

volatile sig_atomic_t stopSeen = 0;
volatile sig_atomic_t reloadSeen = 0;
volatile sig_atomic_t reopenSeen = 0;
int wakePipe[2] = {-1, -1};

void wake() { writeWakeByte(wakePipe[1]); }

// Sleeps up to ms, or less when a signal wrote to the wake pipe.
void waitForWake(int ms) {
    pollfd p{wakePipe[0], POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        char bytes[64];
        while (read(wakePipe[0], bytes, sizeof bytes) > 0) {}
    }
}

void onMasterSignal(int signal) {
    if (signal == SIGTERM || signal == SIGINT) stopSeen = 1;
    if (signal == SIGHUP) reloadSeen = 1;
    if (signal == SIGHUP || signal == SIGUSR1) reopenSeen = 1;
    wake();
}

void setMasterSignals(bool on) {
    struct sigaction sa {};
    sa.sa_handler = on ? onMasterSignal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaction(signal, &sa, nullptr);
}

struct Worker {
    pid_t pid = 0;
    int listenFd = -1;
    int peerListenFd = -1;
    time_t started = 0;
    time_t restartAt = 0;  // a quick death: restarted from then on
};

pid_t masterPid = 0;  // in a worker: the master that started it

struct Master {
    ServerState* server = nullptr;
    SharedArea* area = nullptr;
    Worker workers[kMaxWorkers];
    int count = 0;
    pid_t pid = 0;
    int64_t cacheBytesSeen = 0;
};

// The child's side of a fork: only its own sockets, the counts in its set,
// the peer network read from the master.
[[noreturn]] void becomeWorker(Master& m, int number) {
    ServerState& server = *m.server;
    setMasterSignals(false);
    close(wakePipe[0]);
    close(wakePipe[1]);
    // Ends with the master, whatever ended it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != m.pid) _exit(0);
    masterPid = m.pid;
    for (int i = 0; i < m.count; i++) {
        if (i == number - 1) continue;
        for (int fd : {m.workers[i].listenFd, m.workers[i].peerListenFd})
            if (fd != -1) close(fd);
    }
    const Worker& me = m.workers[number - 1];
    server.listenFd = me.listenFd;
    server.peerListenFd = me.peerListenFd;
    server.workerNumber = number;
    server.serverFlags |= SF_DETACHED;  // the master speaks for the server on the terminal
    server.sharedStats = &m.area->stats[number];
    server.accessLogRotatedElsewhere = 1;
    // A thread of the master may have held the stream's lock at the fork:
    // this process writes through a stream of its own.
    if (server.errorLog) {
        int fd = fcntl(fileno(server.errorLog), F_DUPFD_CLOEXEC, 3);
        FILE* own = fd >= 0 ? fdopen(fd, "ab") : nullptr;
        // Each message goes out in the one write of its flush, so that the
        // processes appending to the file never split each other's lines.
        if (own) setvbuf(own, nullptr, _IOFBF, 1 << 16);
        if (own) server.errorLog = own;
    }
    PeerNet& net = server.peerNet;
    net.threadStarted = 0;
    net.registrationRunning = 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&net.lock, &attr);
    pthread_mutexattr_destroy(&attr);
    net.share = &m.area->peers;
    net.shareFollows = 1;
    net.shareSeen = 0;
    _exit(runServer(server) ? 0 : 1);
}

bool startWorker(Master& m, int number) {
    Worker& w = m.workers[number - 1];
    // Signals the master forwards wait in a new worker until it has its
    // handlers (installSignals); their default action would end it.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &workerSignals(), &before);
    pid_t pid = fork();
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        logError(m.server, "Cannot start worker %i: %s\n", number, errnoText());
        return false;
    }
    if (pid == 0) becomeWorker(m, number);
    w.pid = pid;
    w.started = time(nullptr);
    w.restartAt = 0;
    return true;
}

void signalWorkers(Master& m, int signal) {
    for (int i = 0; i < m.count; i++)
        if (m.workers[i].pid > 0) kill(m.workers[i].pid, signal);
}

Worker* workerOf(Master& m, pid_t pid, int* number) {
    for (int i = 0; i < m.count; i++) {
        if (m.workers[i].pid == pid) {
            *number = i + 1;
            return &m.workers[i];
        }
    }
    return nullptr;
}

// Ended workers: one that stopped in order (status 0) was asked to stop the
// server; any other end is one log line and a restart.
void reapWorkers(Master& m) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        int number = 0;
        Worker* w = workerOf(m, pid, &number);
        if (!w) continue;
        w->pid = 0;
        // What it had open is gone with it; its totals stay in the sums.
        ServerStats& slot = m.area->stats[number];
        __atomic_store_n(&slot.openConnections, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&slot.lookupsRunning, 0, __ATOMIC_RELAXED);
        if (stopSeen) continue;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            stopSeen = 1;
            continue;
        }
        time_t now = time(nullptr);
        bool quick = now - w->started < kQuickDeathSeconds;
        if (WIFSIGNALED(status)) {
            logError(m.server, "worker %i (pid %i) ended by signal %i; starting it again\n", number,
                     static_cast<int>(pid), WTERMSIG(status));
        } else {
            logError(m.server, "worker %i (pid %i) ended with status %i; starting it again\n", number,
                     static_cast<int>(pid), WEXITSTATUS(status));
        }
        w->restartAt = quick ? now + kQuickDeathSeconds : now;
    }
}

// A fork copies only the forking thread: one taken while the registration
// thread holds a lock (of the allocator, of a lookup) would leave the lock
// held in the child for good. The restart waits for the thread to end.
void restartDue(Master& m) {
    if (registrationBusy(m.server->peerNet)) return;
    time_t now = time(nullptr);
    for (int i = 0; i < m.count; i++) {
        Worker& w = m.workers[i];
        if (w.pid == 0 && w.restartAt != 0 && now >= w.restartAt) startWorker(m, i + 1);
    }
}

// The workers append to one file; the master moves it on once it passed
// its size and has them open the new one. Lines written in between land,
// whole, in the file just moved.
void rotateWhenFull(Master& m) {
    ServerState& server = *m.server;
    if (server.maxLogFileSize <= 0 || server.maxLogRotate <= 0) return;
    struct stat st {};
    if (stat(server.accessLogName, &st) != 0 || st.st_size <= server.maxLogFileSize) return;
    if (moveAccessLogs(server)) signalWorkers(m, SIGUSR1);
}

// The bytes the workers wrote into the cache reach the master's cleaner.
void feedCleaner(Master& m) {
    int64_t total = 0;
    for (int i = 1; i <= m.count; i++) total += __atomic_load_n(&m.area->stats[i].cacheBytes, __ATOMIC_RELAXED);
    if (total > m.cacheBytesSeen) noteCacheBytes(*m.server, total - m.cacheBytesSeen);
    m.cacheBytesSeen = total;
    watchCacheLimit(*m.server);
    cleanerTick(*m.server);
}

// SIGTERM to every worker, then a wait for all (SIGKILL after the limit).
void stopWorkers(Master& m) {
    signalWorkers(m, SIGTERM);
    time_t limit = time(nullptr) + kStopWaitSeconds;
    for (;;) {
        bool left = false;
        for (int i = 0; i < m.count; i++) {
            Worker& w = m.workers[i];
            if (w.pid <= 0) continue;
            int status = 0;
            pid_t r = waitpid(w.pid, &status, WNOHANG);
            if (r == w.pid || (r < 0 && errno == ECHILD)) {
                w.pid = 0;
                continue;
            }
            left = true;
            if (time(nullptr) > limit) kill(w.pid, SIGKILL);
        }
        if (!left) return;
        waitForWake(50);
    }
}

bool openSockets(Master& m) {
    ServerState& server = *m.server;
    // Bound alone first: a server still running on the port is waited
    // for, never joined.
    int probe =
        openListener(server, server.port, nullptr, server.listenAddress, LISTEN_BIND_ONLY | LISTEN_BOTH_FAMILIES);
    if (probe == -1) return false;
    close(probe);
    bool peers = server.peerNet.anonProxy != 0;
    for (int i = 0; i < m.count; i++) {
        Worker& w = m.workers[i];
        w.listenFd =
            openListener(server, server.port, nullptr, server.listenAddress, LISTEN_REUSE_PORT | LISTEN_BOTH_FAMILIES);
        if (w.listenFd == -1) return false;
        // The peer port when the network is on at start; switched on later,
        // each worker binds its own.
        if (peers) {
            w.peerListenFd = openListener(server, server.peerNet.anonPort, nullptr, nullptr, LISTEN_REUSE_PORT);
            if (w.peerListenFd == -1) return false;
        }
    }
    return true;
}

void closeSockets(Master& m) {
    for (int i = 0; i < m.count; i++) {
        for (int* fd : {&m.workers[i].listenFd, &m.workers[i].peerListenFd}) {
            if (*fd != -1) close(*fd);
            *fd = -1;
        }
    }
}

}  // namespace

void workerPass(ServerState& server) {
    if (!server.workerNumber) return;
    ServerStats& mine = server.stats();
    mine.openConnections = server.connectionCount;
    mine.lookupsRunning = resolverWorkersRunning(server);
    __atomic_store_n(&mine.cacheBytes, server.cleaner.bytesSincePass, __ATOMIC_RELAXED);
    static bool told = false;
    if ((server.serverFlags & SF_SHUTDOWN) && !told) {
        told = true;
        // Once the master is gone our parent is some other process.
        if (getppid() == masterPid) kill(masterPid, SIGTERM);
    }
}

int runWorkers(ServerState& server) {
    Master m;
    m.server = &server;
    m.count = server.workers;
    m.pid = getpid();
    void* mapped = mmap(nullptr, sizeof(SharedArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        logError(&server, "Cannot start workers: %s\n", errnoText());
        return 0;
    }
    m.area = new (mapped) SharedArea{};
    m.area->stats[0] = server.ownStats;
    server.sharedStats = &m.area->stats[0];
    server.statsSets = m.area->stats;
    server.statsSetCount = m.count + 1;
    server.peerNet.share = &m.area->peers;
    server.peerNet.shareFollows = 0;
    server.cacheGenerations = m.area->cacheGenerations;

    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        logError(&server, "Cannot start workers: %s\n", errnoText());
        return 0;
    }
    setMasterSignals(true);
    loadServerInfo(server);
    writePidFile(server);
    // Each worker opens the access log; that it cannot is said once, here.
    if (!openAccessLog(server)) return 0;
    closeAccessLog(server);
    loadPeerKeys(server.peerNet);
    // The registration starts at the first tick, after the forks.
    sharePeerNet(server.peerNet);
    bool ok = openSockets(m);
    if (!ok) {
        closeSockets(m);
        if (server.pidFile) unlink(server.pidFile);
        return stopSeen ? 1 : 0;
    }
    server.listeningPort = server.port;
    if (!(server.serverFlags & SF_DETACHED)) {
        char cwd[kPathSize];
        fprintf(stderr, "listening on port %i with %i workers, working directory %s\n", server.port, m.count,
                getcwd(cwd, sizeof cwd) ? cwd : "?");
    }
    for (int i = 1; i <= m.count; i++) startWorker(m, i);

    int32_t nextSave = 0;
    while (!stopSeen) {
        waitForWake(kTickMs);
        reapWorkers(m);
        if (stopSeen) break;
        restartDue(m);
        int32_t now = nowSeconds();
        if (reopenSeen) {
            reopenSeen = 0;
            bool reload = reloadSeen != 0;
            reloadSeen = 0;
            reopenErrorLog(server);
            if (reload) {
                server.configMtime = 0;
                server.configNextCheck = 0;
            }
            // The workers read the file again on their own signal, each
            // keeping its last good configuration as the master keeps its own.
            signalWorkers(m, reload ? SIGHUP : SIGUSR1);
        }
        checkConfig(server, now);
        rotateWhenFull(m);
        peerNetTick(server.peerNet, now);
        feedCleaner(m);
        if (now >= nextSave) {
            nextSave = now + kServerInfoInterval;
            saveServerInfo(server);
        }
    }
    stopWorkers(m);
    reapWorkers(m);
    closeSockets(m);
    saveServerInfo(server);
    if (server.pidFile) unlink(server.pidFile);
    setMasterSignals(false);
    return 1;
}

}  // namespace marrowfen
