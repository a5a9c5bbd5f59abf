// The server proper: one thread, one poll per pass over every record.
//
// One pass of the loop, in order:
//   1. Shutdown: when SF_SHUTDOWN is set (by "/shutdown", SIGTERM or SIGINT)
//      and the requester's reply has drained, save the statistics and leave.
//   2. Statistics: every 600 seconds (and at the first pass) "./server.info".
//   3. checkConfig: at most every 5 seconds, re-read when the file changed.
//   4. Peer network on: open the peer listener (the server ends when it
//      cannot) and make the TLS context once.
//   5. sweepTimeouts: peer tick, CF_CLOSE records, upstream time-outs.
//   6. Build the poll set: main listener, peer listener (mode on), then each
//      record with a descriptor, then the stop-signal pipe; CF_TLS_PENDING
//      records count as ready.
//   7. poll: 0 ms when a record is ready, else 5000 ms (shorter while a
//      listener rests at the descriptor limit).
//   8. Idle (nothing happened): cleanOnIdle, flush the access log, next pass.
//   9. poll failed: log it and dispatch anyway.
//  10. Dispatch: accept the waiting clients of each listener (a bounded
//      number), then serve every polled record in list order with the
//      events of its own entry.
#include "core/event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "access/config.h"
#include "admin/access_log.h"
#include "admin/error_log.h"
#include "admin/message_pages.h"
#include "admin/stats_record.h"
#include "anon/peer_net.h"
#include "base/string_table.h"
#include "cache/cache_cleaner.h"
#include "core/connection.h"
#include "core/server_state.h"
#include "core/startup.h"
#include "http/relay.h"
#include "http/router.h"
#include "net/resolver.h"
#include "tls/tls_context.h"

namespace {

// Set by SIGTERM and SIGINT; the loop turns it into an orderly shutdown.
// A signal handler can reach nothing else.
volatile sig_atomic_t stopSignalSeen = 0;
// The handler also writes a byte here. Its read end is polled with the
// listeners, so a signal that lands after the flag was checked, or on a
// worker thread, still ends the wait at once.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    stopSignalSeen = 1;
    int saved = errno;
    ssize_t written = write(stopPipe[1], "", 1);
    (void)written;
    errno = saved;
}

void drainStopPipe() {
    char bytes[64];
    while (read(stopPipe[0], bytes, sizeof bytes) > 0) {
    }
}

int32_t now32() { return static_cast<int32_t>(time(nullptr)); }

void sleepMicros(unsigned micros) { usleep(micros); }

int spareFd = -1;

// The kernel caps the backlog at its own maximum; ask for all of it.
int listenBacklog() {
    int most = SOMAXCONN;
    if (FILE* f = fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(f, "%d", &most) != 1 || most < SOMAXCONN) most = SOMAXCONN;
        fclose(f);
    }
    return most;
}

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Monotonic milliseconds, for the pause of the listeners.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Listener state of the loop: while out of descriptors, a listener is left
// out of the wait until the pause ends instead of failing at every pass.
struct AcceptState {
    int64_t pausedUntil = 0;
    bool reported = false;  // one log line per stretch at the limit
};

// Walks the list from its head. The successor is kept in walkNext, which
// destroyConnection moves on, so fn may destroy the record or any other.
template <typename Fn>
void forEachConnection(ServerState& server, Fn fn) {
    Connection* saved = server.walkNext;
    for (Connection* c = server.connections; c; c = server.walkNext) {
        server.walkNext = c->next;
        fn(c);
    }
    server.walkNext = saved;
}

void installStopSignals() {
    if (stopPipe[0] == -1 && pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// A proxy holds two descriptors per exchange; take all the system allows.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Relay buffers of a few hundred kilobytes come and go with every large
// exchange. Left to its defaults the allocator maps and unmaps them (or trims
// the heap), and every fresh page faults in; keep them on the heap instead.
void tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

bool peerModeOn(const ServerState& server) { return server.peerNet.anonProxy != 0; }

void connectFailed(Connection* c, const char* message) {
    sendConnectErrorPage(c, message);
    destroyConnection(c);
}

const char* couldNotConnectText(const Connection* c) {
    return (c->peerFlags & PF_VIA_PEER) ? "Could not connect to any proxy" : "Could not connect";
}

// Serves one polled record with the events of its own entry.
void serveRecord(Connection* c, const std::vector<pollfd>& fds) {
    if (c->fd == -1) return;
    if (c->flags & CF_TLS_PENDING) {
        c->flags &= ~CF_TLS_PENDING;
        if (!readHandler(c)) destroyConnection(c);
        return;
    }
    if (c->flags & CF_CLOSE) {
        closeOrRecycle(*c->server, c);
        return;
    }
    // Records made during this pass, or whose descriptor changed since the
    // set was built, wait for the next pass.
    int32_t index = c->pollIndex;
    if (index <= 0 || static_cast<size_t>(index) >= fds.size() || fds[index].fd != c->fd) return;
    short events = fds[index].revents;

    if (events & POLLHUP) {
        if (stillConnecting(c)) {
            if (tryNextCandidate(c) == -1) connectFailed(c, couldNotConnectText(c));
        } else {
            destroyConnection(c);
        }
        return;
    }
    if (events & POLLERR) {
        if (!stillConnecting(c) || tryNextCandidate(c) == -1) connectFailed(c, "Error with connection");
        return;
    }
    if (events & (POLLIN | POLLPRI)) {
        if (c->fd == c->resolverPipeRead) {
            onResolved(c);  // may destroy the record
            return;
        }
        if (!readHandler(c)) {
            destroyConnection(c);
            return;
        }
    }
    if ((events & POLLOUT) && c->fd != -1) {
        if (!writeHandler(c)) destroyConnection(c);
    }
}

// Takes the clients waiting on a listener, up to kAcceptBurst. Out of
// descriptors, an idle keep-alive client makes room; with none to close the
// listener rests for kAcceptPauseMs.
void acceptWaiting(ServerState& server, int listenFd, bool tls, AcceptState& state) {
    for (int taken = 0; taken < kAcceptBurst;) {
        int r = tls ? acceptTlsClient(server, listenFd) : acceptClient(server, listenFd);
        if (r == 1) {
            taken++;
            state.reported = false;
            continue;
        }
        if (r == 0) return;
        int error = errno;
        if (!outOfDescriptors(error)) {
            // The client gave up while it waited (or a passing failure): try the next.
            if (error == ECONNABORTED || error == EINTR || error == EPROTO) continue;
            return;
        }
        if (closeOldestIdleClient(server)) continue;
        state.pausedUntil = monotonicMs() + kAcceptPauseMs;
        if (!state.reported) {
            errno = error;
            logError(&server, "cannot accept a connection: %s\n", errnoText());
            state.reported = true;
        }
        return;
    }
}

// Builds the poll set; answers how many records are ready without waiting.
int buildPollSet(ServerState& server, std::vector<pollfd>& fds, bool listening) {
    fds.clear();
    // A resting listener keeps its slot, with no events asked.
    fds.push_back({listening ? server.listenFd : -1, POLLIN | POLLPRI, 0});
    if (peerModeOn(server)) fds.push_back({listening ? server.peerListenFd : -1, POLLIN | POLLPRI, 0});
    int ready = 0;
    for (Connection* c = server.connections; c; c = c->next) {
        c->pollIndex = 0;
        if (c->fd == -1) continue;
        if (c->flags & CF_TLS_PENDING) {
            ready++;
            continue;
        }
        short events = POLLERR | POLLHUP;
        if (wantsRead(c)) events |= POLLIN | POLLPRI;
        if (wantsWrite(c)) events |= POLLOUT;
        c->pollIndex = static_cast<int32_t>(fds.size());
        fds.push_back({c->fd, events, 0});
    }
    return ready;
}

}  // namespace

bool wantsRead(const Connection* c) {
    const Connection* p = c->partner;
    if (!p) return true;
    if (p->flags & (CF_CLOSE | CF_TLS_WRITE_BLOCKED)) return false;
    return pendingOutput(p) < kFlowControlMark;
}

bool wantsWrite(const Connection* c) {
    if (!(c->flags & CF_OPEN) || !(c->flags & CF_ACTIVE) || outputDrained(c)) return false;
    // A handshake waiting for the peer's answer can only read: polling the
    // writable socket would wake the loop at once, pass after pass.
    return !(c->tls && !SSL_is_init_finished(c->tls) && SSL_want_read(c->tls));
}

bool stillConnecting(const Connection* c) {
    return (c->flags & CF_SERVER_SIDE) && c->bytesOut == 0 && !outputDrained(c);
}

bool idleBetweenRequests(const Connection* c) {
    if (c->flags & (CF_SERVER_SIDE | CF_SOCKS | CF_TUNNEL | CF_CLOSE)) return false;
    if (!(c->flags & CF_KEEP_ALIVE) || c->exchanges == 0 || c->fd == -1 || c->url) return false;
    return c->headerLines == 0 && bufferIsEmpty(&c->in) && outputDrained(c);
}

int closeOldestIdleClient(ServerState& server) {
    Connection* oldest = nullptr;
    for (Connection* c = server.connections; c; c = c->next)
        if (idleBetweenRequests(c) && (!oldest || c->lastActive <= oldest->lastActive)) oldest = c;
    if (!oldest) return 0;
    destroyConnection(oldest);
    return 1;
}

int openListener(ServerState& server, int port, SleepMicros sleep) {
    if (!sleep) sleep = sleepMicros;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) logError(&server, "Cannot start server: %s\n", errnoText());

    // A restart must not wait for the connections of the process before it;
    // a port that another socket really holds still fails to bind.
    int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    for (int waits = 0;; waits++) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EADDRINUSE && waits < kPortWaits) {
            logError(&server, "waiting for port %i to become available: %s\n", port, errnoText());
            sleep(kPortWaitMicros);
            continue;
        }
        logError(&server, "Cannot start server, not going to wait around: %s\n", errnoText());
        if (fd >= 0) close(fd);
        return -1;
    }
    if (listen(fd, listenBacklog()) != 0) {
        logError(&server, "Cannot listen on port server: %s\n", errnoText());
        close(fd);
        return -1;
    }
    // Each pass takes every waiting client, so an empty queue must not block.
    setNonBlocking(fd, 1);
    return fd;
}

int acceptClient(ServerState& server, int listenFd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Close-on-exec: a login command started later must not hold client sockets.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    Connection* c = newConnection(server, nullptr);
    c->fd = fd;
    c->flags |= CF_OPEN | CF_ACTIVE;
    c->remoteAddr = peer.sin_addr.s_addr;
    c->remotePort = ntohs(peer.sin_port);
    return 1;
}

int acceptTlsClient(ServerState& server, int listenFd) {
    int taken = acceptClient(server, listenFd);
    if (taken != 1) return taken;
    Connection* c = server.connections;

    BIO* bio = BIO_new_socket(c->fd, BIO_NOCLOSE);
    SSL* tls = bio && server.tlsContext ? SSL_new(server.tlsContext) : nullptr;
    if (!bio || !tls) {
        if (bio) BIO_free(bio);
        sendErrorPage(c, "SSL error: %s", ERR_error_string(ERR_get_error(), nullptr));
        return 1;
    }
    c->tls = tls;
    SSL_set_bio(tls, bio, bio);
    BIO_set_nbio_accept(bio, 1);
    BIO_set_nbio(bio, 1);
    c->tlsBio = bio;
    int r = SSL_accept(tls);
    if (r < 0) {
        int err = SSL_get_error(tls, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            sendErrorPage(c, "SSL accept error: %s", ERR_error_string(static_cast<unsigned long>(err), nullptr));
    }
    return 1;
}

int sweepTimeouts(ServerState& server) {
    int32_t now = now32();
    peerNetTick(server.peerNet, now);
    bool checksDue = server.nextSweep < now;
    if (checksDue) server.nextSweep = now + 2;

    int ended = 0;
    forEachConnection(server, [&](Connection* c) {
        if (c->flags & CF_CLOSE) {
            closeOrRecycle(server, c);
            return;
        }
        if (!checksDue) return;
        if (server.idleTimeOutSeconds > 0 && idleBetweenRequests(c) &&
            now >= c->lastActive + server.idleTimeOutSeconds) {
            destroyConnection(c);
            ended++;
            return;
        }
        if (!(c->flags & CF_SERVER_SIDE) || (c->flags & CF_SOCKS)) return;
        // While the client is still sending its head, the upstream waits.
        if (c->partner && !inRelayMode(c->partner)) return;

        int32_t base = c->lastActive - ((c->peerFlags & PF_FROM_PEER) ? kPeerDiscountSeconds : 0);
        bool dataSeen = c->bodyBytes > 0 || (c->totalIn > 0 && !(c->flags & CF_TUNNEL));
        bool timedOut;
        if (dataSeen)
            timedOut = now >= base + server.dataTimeOutSeconds;
        else if (c->peerFlags & PF_VIA_PEER)
            timedOut = now >= c->lastActive + server.peerNet.anonProxyTimeout;
        else
            timedOut = now >= base + server.timeOutSeconds;
        if (!timedOut) return;

        if (stillConnecting(c) && tryNextCandidate(c) != -1) return;
        c->pageImage = "img/timed_out.jpg";
        sendConnectErrorPage(c, "Timed out");
        destroyConnection(c);
        ended++;
    });
    return ended;
}

void reserveSpareDescriptor() {
    if (spareFd == -1) spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void saveServerInfo(ServerState& server) {
    const char* name = "./server.info";
    FILE* f = fopen(name, "wb");
    if (!f && (errno == EMFILE || errno == ENFILE) && spareFd != -1) {
        // At the descriptor limit: the held-back descriptor makes room.
        close(spareFd);
        spareFd = -1;
        f = fopen(name, "wb");
        if (!f) errno = EMFILE;
    }
    if (!f) {
        reserveSpareDescriptor();
        logError(&server, "cannot save to server info file: %s,err:%s\n", name, errnoText());
        return;
    }
    for (StatsRecord* r : {&server.statsTotal, &server.statsCached, &server.statsNonWeb, &server.statsAnon})
        saveStatsRecord(*r, f);
    fclose(f);
    reserveSpareDescriptor();
}

void loadServerInfo(ServerState& server) {
    FILE* f = fopen("./server.info", "rb");
    if (!f) return;
    for (StatsRecord* r : {&server.statsTotal, &server.statsCached, &server.statsNonWeb, &server.statsAnon})
        loadStatsRecord(*r, f);
    fclose(f);
}

void writePidFile(ServerState& server) {
    FILE* f = server.pidFile ? fopen(server.pidFile, "wb") : nullptr;
    if (!f) {
        logError(&server, "Cannot open pid file: %s (%s)\n", server.pidFile ? server.pidFile : "(null)",
                 errnoText());
        return;
    }
    fprintf(f, "%i", static_cast<int>(getpid()));
    fclose(f);
}

void shutdownServer(ServerState& server) {
    for (int* fd : {&server.listenFd, &server.peerListenFd}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
    forEachConnection(server, [](Connection* c) { destroyConnection(c); });
    // The records just destroyed counted their exchanges: save those too, so
    // the counters agree with the access log.
    if (server.serverFlags & SF_SHUTDOWN) saveServerInfo(server);
    closeAccessLog(server);
    if (server.pidFile) unlink(server.pidFile);
    closeErrorLog(server);
    tableClear(&server.dnsCache);
    tableClear(&server.arpTable);
    tableClear(&server.authCache);
    freePeerNet(server.peerNet);
}

int runServer(ServerState& server) {
    raiseOpenFileLimit();
    reserveSpareDescriptor();
    tuneAllocator();
    loadServerInfo(server);
    setupTlsLocks();
    writePidFile(server);
    if (!openAccessLog(server)) return 0;
    loadPeerKeys(server.peerNet);
    server.listenFd = openListener(server, server.port);
    if (server.listenFd == -1) return 0;
    if (!(server.serverFlags & SF_DETACHED)) {
        char cwd[kPathSize];
        fprintf(stderr, "listening on port %i, working directory %s\n", server.port,
                getcwd(cwd, sizeof cwd) ? cwd : "?");
    }
    // Only now is there an orderly end to go through; a stop signal during
    // the wait for a busy port still ends the process at once.
    installStopSignals();

    int32_t nextSave = 0;
    std::vector<pollfd> fds;
    AcceptState accepting;
    for (;;) {
        if (stopSignalSeen) server.serverFlags |= SF_SHUTDOWN;
        if ((server.serverFlags & SF_SHUTDOWN) &&
            (!server.shutdownRequester || outputDrained(server.shutdownRequester))) {
            saveServerInfo(server);
            break;
        }
        int32_t now = now32();
        if (now >= nextSave) {
            nextSave = now + kServerInfoInterval;
            saveServerInfo(server);
        }
        checkConfig(server, now);
        if (peerModeOn(server)) {
            if (server.peerListenFd == -1) {
                server.peerListenFd = openListener(server, server.peerNet.anonPort);
                if (server.peerListenFd == -1) break;
            }
            if (!server.tlsContext) server.tlsContext = createTlsContext(server);
        }
        sweepTimeouts(server);

        int64_t nowMsMono = monotonicMs();
        bool listening = nowMsMono >= accepting.pausedUntil;
        int wait = kIdlePollMs;
        if (!listening) wait = static_cast<int>(std::min<int64_t>(wait, accepting.pausedUntil - nowMsMono));
        int ready = buildPollSet(server, fds, listening);
        fds.push_back({stopPipe[0], POLLIN, 0});  // last, after every record's entry
        int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), ready ? 0 : wait);
        if (n == 0 && ready == 0) {
            if (!listening) continue;  // only the listener's rest ended
            cleanOnIdle(server);
            flushAccessLog(server);
            continue;
        }
        if (fds.back().revents & POLLIN) drainStopPipe();
        if (n < 0) {
            // A stop signal interrupts the wait; that is no problem to report.
            if (!(errno == EINTR && stopSignalSeen)) logError(&server, "problem with select/poll: %s\n", errnoText());
            for (auto& p : fds) p.revents = 0;
        }

        // New clients are taken first; records made here wait for the next
        // pass, and the records already open are served in this one.
        if (fds[0].revents & (POLLIN | POLLPRI)) acceptWaiting(server, server.listenFd, false, accepting);
        if (peerModeOn(server) && fds.size() > 1 && (fds[1].revents & (POLLIN | POLLPRI)))
            acceptWaiting(server, server.peerListenFd, true, accepting);
        forEachConnection(server, [&](Connection* c) { serveRecord(c, fds); });
    }
    shutdownServer(server);
    cleanupTlsLocks();
    return 1;
}
