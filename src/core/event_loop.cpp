// The server proper: one thread, one wait per pass whose cost follows the
// records that are ready, not the records that are open.
//
// One pass of the loop, in order:
//   1. Shutdown: when SF_SHUTDOWN is set (by "/shutdown", SIGTERM or SIGINT)
//      and the requester's reply has drained, save the statistics and leave.
//   2. Statistics: every 600 seconds (and at the first pass) "./server.info".
//   3. Reload (core/signals.cpp): SIGHUP and SIGUSR1 reopen both logs, SIGHUP
//      also forces the next read; config.php is read again, at most every 5
//      seconds, when it changed.
//   4. Peer network on (core/peer_port.cpp): open the peer listener (the
//      server ends when it cannot) and make the TLS context once.
//   5. Timers: the ones due fire, each record's time limits among them (a
//      record's timer stands at the next of its limits and moves whenever the
//      loop looks at the record); then the records marked closing go. What a
//      time-out means (another address, a page) is http/loop_events.cpp's.
//   6. The wait set is an epoll set kept from pass to pass: a record's
//      registration changes only when its wishes (wantsRead, wantsWrite)
//      do. Records whose TLS layer holds input and cache files count as ready.
//   7. Wait: 0 ms when a record is ready, else until the next timer, at most
//      5000 ms (shorter while a listener rests at the descriptor limit, a
//      login command runs or access-log lines wait).
//   8. Idle (nothing happened): cleanOnIdle, flush the access log, next pass.
//   9. The wait failed: log it and dispatch anyway.
//  10. Dispatch: accept the waiting clients of each listener (a bounded
//      number), then serve every ready record in list order with the
//      events the wait reported for it: the relay's handlers, or those of
//      http/loop_events.cpp for a hang-up or an error. After each record,
//      output it queued (and its partner's) is sent at once when the relay
//      allows (writesAtOnce) and the socket takes it; writability is asked
//      for only after a short or refused send.
#include "core/event_loop.h"
#include "base/clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "access/config.h"
#include "access/user_auth.h"
#include "admin/access_log.h"
#include "admin/error_log.h"
#include "admin/stats_record.h"
#include "anon/peer_net.h"
#include "base/address_range.h"
#include "base/helpers.h"
#include "base/number_parse.h"
#include "base/string_table.h"
#include "base/timer_heap.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"
#include "cache/cache_cleaner.h"
#include "core/login_wait.h"
#include "core/peer_port.h"
#include "core/signals.h"
#include "core/startup.h"
#include "core/workers.h"
#include "http/exchange.h"
#include "http/loop_events.h"
#include "http/relay.h"
#include "http/router.h"
#include "net/resolver.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"
#include "tls/tls_context.h"

namespace marrowfen {

namespace {

int spareFd = -1;

// The kernel caps the backlog at its own maximum; ask for all of it.
int listenBacklog() {
    int most = SOMAXCONN;
    if (UniqueFile f{fopen("/proc/sys/net/core/somaxconn", "re")}) {
        char text[32] = {};
        if (fgets(text, sizeof text, f.get())) {
            NumberRead read = readDecimal(text, INT32_MAX);
            if (numberFits(read) && read.value > SOMAXCONN) most = static_cast<int>(read.value);
        }
    }
    return most;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Monotonic milliseconds, for the pause of the listeners.
int64_t monotonicMs() { return Clock::monotonicMs(); }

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

// A proxy holds two descriptors per exchange; take all the system allows.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Relay buffers of up to a megabyte come and go with every large exchange.
// Left to its defaults the allocator maps and unmaps them (or trims the
// heap), and every fresh page faults in; keep them on the heap instead. The
// heap goes back to the system when the loop goes idle (releaseIdleMemory).
void tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// After load the freed buffers lie all over the heap, where trimming its top
// does not reach them.
void releaseIdleMemory() { malloc_trim(0); }

bool peerModeOn(const ServerState& server) { return server.peerNet.anonProxy != 0; }

// Which descriptor of a record woke; each has a handler of its own.
enum class Role : uint8_t {
    Socket,  // the record's socket (fd): the relay's handlers
    Pipe,    // a lookup's pipe (resolverPipeRead): onResolved
    File,    // a cache file an answer is read from (storedFile): the read handler
};

// Serves one ready record with the events the wait reported for one of its
// descriptors.
void serveRecord(Connection* c, Role role, uint32_t events) {
    if (role == Role::Socket && c->tls.readPending()) {
        c->tls.setReadPending(false);
        actOn(c, readHandler(c));
        return;
    }
    if (isClosing(c)) {
        closeOrRecycle(*c->server, c);
        return;
    }

    if (events & POLLHUP) {
        actOn(c, onHangUp(c));
        return;
    }
    if (events & POLLERR) {
        actOn(c, onSocketError(c));
        return;
    }
    if (events & (POLLIN | POLLPRI)) {
        if (role == Role::Pipe) {
            actOn(c, onResolved(c));
            return;
        }
        if (!actOn(c, readHandler(c))) return;
    }
    if ((events & POLLOUT) && c->fd != -1) actOn(c, writeHandler(c));
}

// Takes the clients waiting on a listener, up to kAcceptBurst. Out of
// descriptors, a client in a head or an idle one makes room; with none to close the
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

// ---- the wait: one epoll set, changed only when a record's wishes change ----

constexpr int kMaxEvents = 256;

// The loop's own marks on a record (Connection::loopMarks).
enum : uint32_t {
    LM_DIRTY = 0x1,        // waits in the dirty list to be looked at again
    LM_SHORT_WRITE = 0x2,  // a send left bytes queued: ask for writability
    LM_FILE = 0x4,         // in the list of records reading a cache file, which is always ready
    LM_PENDING = 0x8,      // in the list of TLS records with buffered input
    LM_CLOSING = 0x10,     // in the list of records marked closing
    LM_LIMIT_HELD = 0x20,  // a limit past due that acting on did not end: retried a second later
};

// An event's tag: the record's serial and descriptor, so that an event of a
// descriptor that changed hands is never given to another record. Serial 0
// stands for the listeners, the stop pipe and extra descriptors.
uint64_t eventTag(uint32_t serial, int fd) { return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd); }

struct ExtraWatch {
    int fd;
    ExtraReady ready;
    void* arg;
};

struct ReadyRecord {
    int fd;
    uint32_t serial;
    uint32_t events;
    Role role;
};

struct Loop {
    int epfd = -1;
    uint32_t nextSerial = 1;
    std::vector<Connection*> byFd;     // the record watching each descriptor, of any role
    std::vector<Connection*> dirty;    // records whose wishes may have changed
    std::vector<Connection*> files;    // records reading a cache file (LM_FILE)
    std::vector<Connection*> pending;  // tls.readPending()
    std::vector<Connection*> closing;  // isClosing
    std::vector<Connection*> adopted;  // scratch of adoptNewRecords
    std::vector<ExtraWatch> extras;
    std::vector<ReadyRecord> ready;
    Connection* serving = nullptr;  // cleared when it is destroyed
    TimerHeap timers;
};

Loop loop;

void dropFrom(std::vector<Connection*>& list, Connection* c) {
    for (Connection*& x : list)
        if (x == c) x = nullptr;
}

void compact(std::vector<Connection*>& list) { list.erase(std::remove(list.begin(), list.end(), nullptr), list.end()); }

void markDirty(Connection* c) {
    if (!c || (c->loopMarks & LM_DIRTY)) return;
    c->loopMarks |= LM_DIRTY;
    loop.dirty.push_back(c);
}

// Records made since the last look stand at the head of the list, newest
// first; each gets its serial (older ones smaller) and is looked at.
void adoptNewRecords(ServerState& server) {
    loop.adopted.clear();
    for (Connection* c = server.connections; c && c->loopSerial == 0; c = c->next) loop.adopted.push_back(c);
    for (size_t i = loop.adopted.size(); i-- > 0;) {
        Connection* c = loop.adopted[i];
        c->loopSerial = loop.nextSerial++;
        c->socketWatch = c->pipeWatch = c->fileWatch = LoopWatch{};
        markDirty(c);
    }
}

// The record's descriptor of a role now, and where the loop registered it.
int roleFd(const Connection* c, Role role) {
    switch (role) {
    case Role::Socket:
        return c->fd;
    case Role::Pipe:
        return resolverPipeFd(c);
    case Role::File:
        return storedFileFd(c);
    }
    return -1;
}

LoopWatch& watchOf(Connection* c, Role role) {
    return role == Role::Socket ? c->socketWatch : role == Role::Pipe ? c->pipeWatch : c->fileWatch;
}

constexpr Role kRoles[] = {Role::Socket, Role::Pipe, Role::File};

// Gives up one registration of c: its descriptor was closed or changed, or
// the record goes. A cache file is in the list of files, not in the set.
void dropRegistered(Connection* c, Role role) {
    LoopWatch& w = watchOf(c, role);
    int fd = w.fd;
    bool mine = static_cast<size_t>(fd) < loop.byFd.size() && loop.byFd[fd] == c;
    if (role == Role::File) {
        c->loopMarks &= ~LM_FILE;
        dropFrom(loop.files, c);
    } else if (mine && loop.epfd != -1) {
        epoll_ctl(loop.epfd, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly once fd is closed
    }
    if (mine) loop.byFd[fd] = nullptr;
    w = LoopWatch{};
}

inline void dropWatch(Connection* c, Role role) {
    if (watchOf(c, role).fd >= 0) dropRegistered(c, role);
}

// fd becomes c's in the table. Whoever held the number before closed that
// descriptor without saying so: its registration goes.
void claim(Connection* c, Role role, int fd) {
    if (static_cast<size_t>(fd) >= loop.byFd.size()) loop.byFd.resize(fd + 64, nullptr);
    if (Connection* old = loop.byFd[fd]) {
        for (Role r : kRoles)
            if ((old != c || r != role) && watchOf(old, r).fd == fd) dropWatch(old, r);
    }
    loop.byFd[fd] = c;
}

void addToSet(Connection* c, Role role, int fd, uint32_t events) {
    claim(c, role, fd);
    epoll_event ev{events, {}};
    ev.data.u64 = eventTag(c->loopSerial, fd);
    if (epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (errno == EEXIST)
            epoll_ctl(loop.epfd, EPOLL_CTL_MOD, fd, &ev);
        else
            logError(c->server, "problem with select/poll: %s\n", errnoText());
    }
    watchOf(c, role) = LoopWatch{fd, events};
}

// An event on a parked socket: the origin closed it or sent what nobody
// asked for. It is not asked again while parked, and carries no request.
void parkedEvent(Connection* c, int fd) {
    c->peerClosed = true;
    epoll_event ev{0, {}};
    ev.data.u64 = eventTag(c->loopSerial, fd);
    epoll_ctl(loop.epfd, EPOLL_CTL_MOD, fd, &ev);
    c->socketWatch.events = 0;
}

uint32_t wishes(const Connection* c) {
    uint32_t events = 0;
    // A peer's close shows as EPOLLRDHUP beside the readable end of stream.
    if (wantsRead(c)) events |= EPOLLIN | EPOLLPRI | EPOLLRDHUP;
    if (wantsWrite(c) && !headArriving(c) && (!writesAtOnce(c) || (c->loopMarks & LM_SHORT_WRITE))) events |= EPOLLOUT;
    return events;
}

// A lookup's pipe is read once, when its answer has come.
void watchPipe(Connection* c) {
    int pipe = resolverPipeFd(c);
    if (c->pipeWatch.fd == pipe) return;
    dropWatch(c, Role::Pipe);
    if (pipe >= 0) addToSet(c, Role::Pipe, pipe, EPOLLIN);
}

// A cache file is always readable, as a poll says; epoll refuses it, so it
// is never offered: the records reading one are listed instead.
void watchFile(Connection* c) {
    int file = storedFileFd(c);
    if (c->fileWatch.fd == file) return;
    dropWatch(c, Role::File);
    if (file < 0) return;
    claim(c, Role::File, file);
    c->fileWatch = LoopWatch{file, 0};
    c->loopMarks |= LM_FILE;
    loop.files.push_back(c);
}

void watchSocket(Connection* c) {
    int fd = c->fd;
    if (c->socketWatch.fd != fd) dropWatch(c, Role::Socket);
    if (fd < 0) return;
    // Behind a pipe or a cache file the socket keeps the registration it
    // had, so that neither the wait for them nor the next request on it
    // costs a change of the set (parkedEvent hears of its peer meanwhile).
    if (socketParked(c)) return;
    uint32_t events = wishes(c);
    if (c->socketWatch.fd != fd) {
        addToSet(c, Role::Socket, fd, events);
        return;
    }
    // An upstream's reading given up (its client's queue is full) waits
    // until an event it no longer wants arrives (narrowEvents): it is
    // mostly wished again before any does. Not a client's: measured, it
    // slows large hits. A socket is nearly always writable: writing given
    // up goes at once.
    uint32_t dropped = c->socketWatch.events & ~events;
    bool lazy = (c->flags & CF_SERVER_SIDE) && !(dropped & EPOLLOUT);
    if (lazy && (events & ~c->socketWatch.events) == 0) return;
    if (events != c->socketWatch.events) {
        epoll_event ev{events, {}};
        ev.data.u64 = eventTag(c->loopSerial, fd);
        epoll_ctl(loop.epfd, EPOLL_CTL_MOD, fd, &ev);
    }
    c->socketWatch.events = events;
}

// Brings the registrations of c in line with its descriptors and wishes; a
// system call only when they changed.
void watch(Connection* c) {
    if (!c || c->loopSerial == 0) return;
    watchPipe(c);
    watchFile(c);
    watchSocket(c);
}

// ---- time limits: one timer per record, at the next of its limits ----

// The second at which the next limit of c is due; kNoDeadline when none is.
int32_t nextLimit(const Connection* c) {
    int32_t due = std::min(clientIdleDeadline(c), upstreamDeadline(c));
    // A client that takes nothing gives back the storage its queue grew to.
    if (stalledQueueShrinks(c)) due = std::min(due, c->lastActive + 1);
    return due;
}

void limitDue(void* arg);

// Arms the timer of c at its next limit. A limit that acting on left due is
// held a second, as it would wait for the next check.
void armLimits(Connection* c) {
    if (!c || c->loopSerial == 0) return;
    int32_t due = nextLimit(c);
    if (due == kNoDeadline) {
        loop.timers.cancel(c->limitTimer);
        c->loopMarks &= ~LM_LIMIT_HELD;
        return;
    }
    int64_t dueMs = int64_t{due} * 1000;
    if (c->loopMarks & LM_LIMIT_HELD) {
        if (dueMs <= Clock::wallMs()) return;
        c->loopMarks &= ~LM_LIMIT_HELD;
    }
    if (TimerHeap::armed(c->limitTimer) && c->limitTimer.deadlineMs == dueMs) return;
    c->limitTimer.fired = limitDue;
    c->limitTimer.arg = c;
    loop.timers.arm(c->limitTimer, dueMs);
}

void limitDue(void* arg) {
    auto* c = static_cast<Connection*>(arg);
    c->loopMarks &= ~LM_LIMIT_HELD;
    if (isClosing(c)) return;  // goes with the closing records
    if (checkLimits(c, nowSeconds())) return;
    int32_t due = nextLimit(c);
    if (due != kNoDeadline && int64_t{due} * 1000 <= Clock::wallMs()) {
        c->loopMarks |= LM_LIMIT_HELD;
        loop.timers.arm(c->limitTimer, Clock::wallMs() + 1000);
    }
    markDirty(c);
}

// The timers due now, each once: one armed again for now waits for the next pass.
void runDueTimers() {
    int64_t now = Clock::wallMs();
    for (size_t left = loop.timers.size(); left > 0; left--) {
        Timer* t = loop.timers.first();
        if (!t || t->deadlineMs > now) return;
        loop.timers.cancel(*t);
        t->fired(t->arg);
    }
}

// Looks again at one record: its lists, a send of what it queued, and the
// registrations of it and its partner (whose reading follows its queue).
void refresh(Connection* c) {
    if (isClosing(c) && !(c->loopMarks & LM_CLOSING)) {
        c->loopMarks |= LM_CLOSING;
        loop.closing.push_back(c);
    }
    if (c->tls.readPending() && !(c->loopMarks & LM_PENDING)) {
        c->loopMarks |= LM_PENDING;
        loop.pending.push_back(c);
    }
    if (outputDrained(c)) c->loopMarks &= ~LM_SHORT_WRITE;
    if (wantsWrite(c) && writesAtOnce(c) && !(c->loopMarks & LM_SHORT_WRITE) && !headArriving(c)) {
        int32_t before = pendingOutput(c);
        if (!writeNow(c)) c->loopMarks |= LM_SHORT_WRITE;
        if (pendingOutput(c) != before && c->partner) markDirty(c->partner);
        if (isClosing(c) && !(c->loopMarks & LM_CLOSING)) {
            c->loopMarks |= LM_CLOSING;
            loop.closing.push_back(c);
        }
    }
    watch(c);
    armLimits(c);
    // A partner still waiting in the dirty list is looked at in its own turn.
    if (c->partner && !(c->partner->loopMarks & LM_DIRTY)) {
        watch(c->partner);
        armLimits(c->partner);
    }
}

// Looks at every record that may have changed since the last call.
void settle(ServerState& server) {
    adoptNewRecords(server);
    for (size_t i = 0; i < loop.dirty.size(); i++) {
        Connection* c = loop.dirty[i];
        if (!c) continue;
        loop.dirty[i] = nullptr;
        c->loopMarks &= ~LM_DIRTY;
        refresh(c);
        if (i + 1 == loop.dirty.size()) adoptNewRecords(server);
    }
    loop.dirty.clear();
}

void markAllDirty(ServerState& server) {
    for (Connection* c = server.connections; c; c = c->next) markDirty(c);
}

// Records marked closing go through closeOrRecycle at every pass, as the
// full sweep does; between full sweeps only the marked ones are visited.
void closeMarked(ServerState& server) {
    if (loop.closing.empty()) return;
    std::vector<Connection*> marked;
    marked.swap(loop.closing);
    for (Connection* c : marked) {
        if (!c) continue;
        c->loopMarks &= ~LM_CLOSING;
        if (isClosing(c)) {
            markDirty(c);
            closeOrRecycle(server, c);
        }
    }
}

bool watchSpecial(int fd, uint32_t events) {
    epoll_event ev{events, {}};
    ev.data.u64 = eventTag(0, fd);
    if (epoll_ctl(loop.epfd, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    return epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The events of the wait that c still wishes, hang-ups and errors always;
// a registration wider than the wishes is narrowed now.
uint32_t narrowEvents(Connection* c, uint32_t ev) {
    constexpr uint32_t kWishable = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP;
    uint32_t wanted = wishes(c);
    if ((ev & kWishable & ~wanted) == 0) return ev;
    epoll_event narrowed{wanted, {}};
    narrowed.data.u64 = eventTag(c->loopSerial, c->fd);
    epoll_ctl(loop.epfd, EPOLL_CTL_MOD, c->fd, &narrowed);
    c->socketWatch.events = wanted;
    return ev & (wanted | EPOLLHUP | EPOLLERR);
}

// The record an event's tag names, while it still holds the descriptor.
Connection* taggedRecord(int fd, uint32_t serial) {
    if (fd < 0 || static_cast<size_t>(fd) >= loop.byFd.size()) return nullptr;
    Connection* c = loop.byFd[fd];
    return c && c->loopSerial == serial ? c : nullptr;
}

// The role fd plays for c, when it is registered in it still.
bool holds(Connection* c, Role role, int fd) { return roleFd(c, role) == fd && watchOf(c, role).fd == fd; }

Connection* readyRecord(const ReadyRecord& r) {
    Connection* c = taggedRecord(r.fd, r.serial);
    return c && holds(c, r.role, r.fd) ? c : nullptr;
}

// A record about to be destroyed is forgotten first, and a descriptor that
// a record closes while it lives on is unwatched before the close, so that
// its number, once reused, is never mistaken.
void loopForgetConnection(Connection* c) {
    if (loop.epfd == -1) return;
    if (c == loop.serving) loop.serving = nullptr;
    if (c->partner) markDirty(c->partner);
    for (Role role : kRoles) dropWatch(c, role);
    if (c->loopMarks & LM_DIRTY) dropFrom(loop.dirty, c);
    if (c->loopMarks & LM_PENDING) dropFrom(loop.pending, c);
    if (c->loopMarks & LM_CLOSING) dropFrom(loop.closing, c);
    loop.timers.cancel(c->limitTimer);
    c->loopMarks = 0;
}

void loopUnwatchDescriptor(Connection* c, int fd) {
    if (loop.epfd == -1 || c->loopSerial == 0) return;
    for (Role role : kRoles) {
        if (watchOf(c, role).fd != fd) continue;
        dropWatch(c, role);
        markDirty(c);
    }
}

[[maybe_unused]] const bool kHooksSet = (loopHooks = LoopHooks{loopForgetConnection, loopUnwatchDescriptor}, true);

}  // namespace

void markRecordChanged(Connection* c) { markDirty(c); }

void addTimer(Timer& t, int64_t deadlineMs, TimerFired fired, void* arg) {
    t.fired = fired;
    t.arg = arg;
    loop.timers.arm(t, deadlineMs);
}

void cancelTimer(Timer& t) { loop.timers.cancel(t); }

bool actOn(Connection* c, After after) {
    switch (after) {
    case After::Keep:
        return true;
    case After::CloseAfterOutput:
        enterClosing(c);
        markDirty(c);
        return true;
    case After::DestroyNow:
        break;
    }
    destroyConnection(c);
    return false;
}

int checkLimits(Connection* c, int32_t now) {
    if (now >= clientIdleDeadline(c)) {
        destroyConnection(c);
        return 1;
    }
    if (!(c->flags & CF_SERVER_SIDE)) shrinkStalledQueue(c);
    if (now < upstreamDeadline(c)) return 0;
    return actOn(c, onUpstreamTimeout(c)) ? 0 : 1;
}

bool watchExtraDescriptor(int fd, ExtraReady ready, void* arg) {
    if (loop.epfd == -1 || fd < 0 || !ready) return false;
    unwatchExtraDescriptor(fd);
    if (!watchSpecial(fd, EPOLLIN)) return false;
    loop.extras.push_back({fd, ready, arg});
    return true;
}

void unwatchExtraDescriptor(int fd) {
    for (size_t i = 0; i < loop.extras.size(); i++) {
        if (loop.extras[i].fd != fd) continue;
        if (loop.epfd != -1) epoll_ctl(loop.epfd, EPOLL_CTL_DEL, fd, nullptr);
        loop.extras.erase(loop.extras.begin() + static_cast<long>(i));
        return;
    }
}

bool wantsRead(const Connection* c) {
    const Connection* p = c->partner;
    if (!p) return true;
    if (isClosing(p) || p->tls.writeBlocked()) return false;
    return pendingOutput(p) < kFlowControlMark;
}

bool wantsWrite(const Connection* c) {
    if (c->fd == -1 || !sendsOnSocket(c)) return false;
    // Sent its part of an upstream handshake: waits for the answer.
    if (c->phase == Phase::UpstreamHandshake && c->handshakeQueued == 0) return false;
    // A tunnel's connect shows its completion as writability.
    if (outputDrained(c)) return connectPending(c) && c->fd != -1 && !hasResolverPipe(c);
    // A handshake waiting for the peer's answer can only read: polling the
    // writable socket would wake the loop at once, pass after pass.
    return !(c->tls && !SSL_is_init_finished(c->tls) && SSL_want_read(c->tls));
}

int closeOldestIdleClient(ServerState& server) {
    // The client longest in the middle of a head goes first: a slow head
    // may be a way to hold descriptors, an idle keep-alive client is not.
    Connection* oldest = nullptr;
    for (Connection* c = server.connections; c; c = c->next)
        if (stalledInHead(c) && (!oldest || headSince(c) <= headSince(oldest))) oldest = c;
    if (!oldest)
        for (Connection* c = server.connections; c; c = c->next)
            if (idleBetweenRequests(c) && (!oldest || c->lastActive <= oldest->lastActive)) oldest = c;
    if (!oldest) return 0;
    destroyConnection(oldest);
    return 1;
}

int openListener(ServerState& server, int port, SleepMicros sleep, const char* address, int options) {
    if (!sleep) sleep = sleepUnlessStopped;
    // Past 16 bits the port would wrap round to another one.
    if (port < 0 || port > 65535) {
        logError(&server, "Cannot start server: bad port number %i\n", port);
        return -1;
    }
    IpAddress bound = ipv4Address(htonl(INADDR_ANY));
    if (address && !parseIpAddress(address, &bound)) {
        logError(&server, "Cannot start server: bad listenAddress %s\n", address);
        if (server.errorLog) logError(nullptr, "Cannot start server: bad listenAddress %s\n", address);
        return -1;
    }
    sockaddr_storage addr{};
    socklen_t addrLength = toSockaddr(bound, htons(static_cast<uint16_t>(port)), &addr);
    UniqueFd fd;
    if (!address && (options & LISTEN_BOTH_FAMILIES)) {
        // One socket for both families; IPv4 clients arrive as mapped
        // addresses. A machine without IPv6 keeps the IPv4 socket.
        fd.reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        int off = 0;
        if (fd && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
            addrLength = toSockaddr(IpAddress{}, htons(static_cast<uint16_t>(port)), &addr);
        } else {
            fd.reset();
        }
    }
    if (!fd) fd.reset(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) logError(&server, "Cannot start server: %s\n", errnoText());

    // A restart must not wait for the connections of the process before it;
    // a port that another socket really holds still fails to bind.
    int on = 1;
    if (fd) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd && (options & LISTEN_REUSE_PORT)) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);

    for (int waits = 0;; waits++) {
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLength) == 0) break;
        if (errno == EADDRINUSE && waits < kPortWaits && !stopRequested()) {
            // The terminal hears of the wait once, not every five seconds.
            if (waits == 0 && server.errorLog) {
                int error = errno;
                logError(nullptr, "port %i is taken: waiting up to %i s for it\n", port,
                         static_cast<int>(kPortWaits * (kPortWaitMicros / 1000000)));
                errno = error;
            }
            logError(&server, "waiting for port %i to become available: %s\n", port, errnoText());
            sleep(kPortWaitMicros);
            if (!stopRequested()) continue;
        }
        logError(&server, "Cannot start server, not going to wait around: %s\n", errnoText());
        if (server.errorLog && !stopRequested()) {
            logError(nullptr, "Cannot start server, not going to wait around: %s\n", errnoText());
        }
        return -1;
    }
    if (options & LISTEN_BIND_ONLY) return fd.release();
    if (listen(fd.get(), listenBacklog()) != 0) {
        logError(&server, "Cannot listen on port server: %s\n", errnoText());
        return -1;
    }
    // Each pass takes every waiting client, so an empty queue must not block.
    setNonBlocking(fd.get(), 1);
    return fd.release();
}

int acceptClient(ServerState& server, int listenFd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Close-on-exec: a login command started later must not hold client sockets.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    IpAddress from{};
    uint16_t fromPort = 0;
    fromSockaddr(reinterpret_cast<sockaddr*>(&peer), &from, &fromPort);
    // A balancer's connections carry many clients; their own addresses come later.
    bool balancer =
        listenFd == server.listenFd && inAnyRange(server.proxyProtocolFrom, server.proxyProtocolFromCount, from);
    if (!balancer && overConnectionCap(server, from)) {
        close(fd);
        return 1;
    }
    // Answers go out as they are read, at times in more than one send: a
    // segment must not wait for the acknowledgement of the one before.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection* c = newConnection(server, nullptr);
    c->fd = fd;
    c->remoteAddr = from;
    c->remotePort = ntohs(fromPort);
    if (balancer) clientOf(c)->proxyHeader = PROXY_HEADER_DUE;
    return 1;
}

int acceptTlsClient(ServerState& server, int listenFd) {
    int taken = acceptClient(server, listenFd);
    if (taken != 1) return taken;
    startTlsAccept(server.connections);
    return 1;
}

int checkTimeLimits(ServerState& server, int32_t now) {
    int ended = 0;
    forEachConnection(server, [&](Connection* c) {
        if (!isClosing(c)) ended += checkLimits(c, now);
    });
    return ended;
}

void closeMarkedRecords(ServerState& server) {
    forEachConnection(server, [&](Connection* c) {
        if (isClosing(c)) closeOrRecycle(server, c);
    });
}

void reserveSpareDescriptor() {
    if (spareFd == -1) spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void saveServerInfo(ServerState& server) {
    if (server.workerNumber) return;  // the master saves the sum
    const char* name = "./server.info";
    UniqueFile f(fopen(name, "wbe"));
    if (!f && (errno == EMFILE || errno == ENFILE) && spareFd != -1) {
        // At the descriptor limit: the held-back descriptor makes room.
        close(spareFd);
        spareFd = -1;
        f.reset(fopen(name, "wbe"));
        if (!f) errno = EMFILE;
    }
    if (!f) {
        reserveSpareDescriptor();
        logError(&server, "cannot save to server info file: %s,err:%s\n", name, errnoText());
        return;
    }
    ServerStats saved = server.stats();
    if (server.statsSets) sumServerStats(server.statsSets, server.statsSetCount, saved);
    for (const StatsRecord* r : {&saved.statsTotal, &saved.statsCached, &saved.statsNonWeb, &saved.statsAnon})
        saveStatsRecord(*r, f.get());
    f.reset();  // before the spare takes a descriptor again
    reserveSpareDescriptor();
}

void loadServerInfo(ServerState& server) {
    if (server.workerNumber) return;
    UniqueFile f(fopen("./server.info", "rbe"));
    if (!f) return;
    ServerStats& into = server.stats();
    for (StatsRecord* r : {&into.statsTotal, &into.statsCached, &into.statsNonWeb, &into.statsAnon})
        loadStatsRecord(*r, f.get());
}

void writePidFile(ServerState& server) {
    if (server.workerNumber) return;  // the file holds the master
    UniqueFile f(server.pidFile ? fopen(server.pidFile, "wbe") : nullptr);
    if (!f) {
        logError(&server, "Cannot open pid file: %s (%s)\n", server.pidFile ? server.pidFile : "(null)", errnoText());
        return;
    }
    fprintf(f.get(), "%i", static_cast<int>(getpid()));
}

void shutdownServer(ServerState& server) {
    for (int* fd : {&server.listenFd, &server.peerListenFd}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
    forEachConnection(server, [](Connection* c) { destroyConnection(c); });
    endLoginWait(server);
    // The records just destroyed counted their exchanges: save those too, so
    // the counters agree with the access log.
    if (server.serverFlags & SF_SHUTDOWN) saveServerInfo(server);
    closeAccessLog(server);
    if (server.pidFile && !server.workerNumber) unlink(server.pidFile);
    closeErrorLog(server);
    tableClear(&server.dnsCache);
    tableClear(&server.arpTable);
    tableClear(&server.authCache);
    freePeerNet(server.peerNet);
}

namespace {

// What one run of the loop carries from pass to pass.
struct LoopRun {
    AcceptState accepting;
    bool listening = true;  // the listeners are in the wait
    bool peerWatched = false;
    int32_t nextSave = 0;
    uint32_t pass = 0;
    std::vector<epoll_event> events = std::vector<epoll_event>(kMaxEvents);
    std::vector<ExtraWatch> extrasReady;
    bool listenerReady = false;
    bool peerReady = false;
};

// Shutdown asked for and the requester's reply drained.
bool stopDue(ServerState& server) {
    if (stopRequested()) server.serverFlags |= SF_SHUTDOWN;
    return (server.serverFlags & SF_SHUTDOWN) && (!server.shutdownRequester || outputDrained(server.shutdownRequester));
}

// The timers that are due, then the records marked for closing.
void closeDue(ServerState& server) {
    if (server.nextFamilyWaitMs != 0 && monotonicMs() >= server.nextFamilyWaitMs) {
        endFamilyWaits(server);
        markAllDirty(server);
    }
    peerNetTick(server.peerNet, nowSeconds());
    runDueTimers();
    settle(server);
    // Closing one record can mark its partner; as in the full walk, that
    // one goes in the same pass.
    for (int rounds = 0; rounds < 8; rounds++) {
        closeMarked(server);
        settle(server);
        if (loop.closing.empty()) break;
    }
}

// The listeners leave the wait while they rest at the descriptor limit.
void watchListeners(ServerState& server, LoopRun& run) {
    bool listening = monotonicMs() >= run.accepting.pausedUntil;
    if (listening != run.listening) {
        watchSpecial(server.listenFd, listening ? EPOLLIN | EPOLLPRI : 0);
        run.listening = listening;
    }
    bool peerWanted = peerModeOn(server) && server.peerListenFd != -1 && listening;
    if (server.peerListenFd != -1 && peerWanted != run.peerWatched) {
        watchSpecial(server.peerListenFd, peerWanted ? EPOLLIN | EPOLLPRI : 0);
        run.peerWatched = peerWanted;
    }
}

// Records ready without the kernel: TLS input buffered in the library, and
// cache files.
void takeReadyWithoutWait(uint32_t pass) {
    loop.ready.clear();
    for (Connection* c : loop.pending) {
        if (!c) continue;
        c->loopMarks &= ~LM_PENDING;
        if (!c->tls.readPending() || c->fd == -1 || !holds(c, Role::Socket, c->fd) || socketParked(c)) continue;
        c->loopPass = pass;
        loop.ready.push_back({c->fd, c->loopSerial, 0, Role::Socket});
    }
    loop.pending.clear();
    for (Connection* c : loop.files) {
        if (!c || c->loopPass == pass || !hasStoredFile(c) || !holds(c, Role::File, storedFileFd(c))) continue;
        uint32_t ev = (wantsRead(c) ? uint32_t{EPOLLIN} : 0u) | (wantsWrite(c) ? uint32_t{EPOLLOUT} : 0u);
        if (!ev) continue;
        c->loopPass = pass;
        loop.ready.push_back({storedFileFd(c), c->loopSerial, ev, Role::File});
    }
    compact(loop.files);
}

// How long the wait may last: nothing when a record is ready, else until
// the listeners' rest ends, the next timer (time limits, login commands),
// a connect's head start over the other family, or the access log's flush.
int waitLimitMs(ServerState& server, const LoopRun& run) {
    int wait = kIdlePollMs;
    if (!run.listening)
        wait = static_cast<int>(std::clamp<int64_t>(run.accepting.pausedUntil - monotonicMs(), 0, wait));
    watchLoginCommands(server);
    if (int64_t next = loop.timers.nextDeadline(); next != INT64_MAX)
        wait = static_cast<int>(std::clamp<int64_t>(next - Clock::wallMs(), 0, wait));
    if (server.nextFamilyWaitMs != 0)
        wait = static_cast<int>(std::clamp<int64_t>(server.nextFamilyWaitMs - monotonicMs(), 0, wait));
    if (!loop.ready.empty() || !loop.closing.empty()) wait = 0;
    // Held access-log lines reach the disk soon, busy or not.
    if (int64_t due = accessLogFlushDueMs(server); due == 0) {
        flushAccessLog(server);
    } else if (due > 0 && due < wait) {
        wait = static_cast<int>(due);
    }
    return wait;
}

// Sorts the wait's events: listeners, the wake pipe, extra descriptors, and
// the records, which join the ready list with the events they still wish.
void takeEvents(ServerState& server, int n, LoopRun& run) {
    run.listenerReady = run.peerReady = false;
    run.extrasReady.clear();
    for (int i = 0; i < n; i++) {
        uint64_t tag = run.events[i].data.u64;
        uint32_t serial = static_cast<uint32_t>(tag >> 32);
        int fd = static_cast<int>(static_cast<uint32_t>(tag));
        uint32_t ev = run.events[i].events;
        if (serial == 0) {
            if (fd == server.listenFd) {
                run.listenerReady = ev & (EPOLLIN | EPOLLPRI);
            } else if (fd == server.peerListenFd) {
                run.peerReady = ev & (EPOLLIN | EPOLLPRI);
            } else if (fd == wakeDescriptor()) {
                drainWakes();
            } else {
                for (const ExtraWatch& x : loop.extras)
                    if (x.fd == fd) run.extrasReady.push_back(x);
            }
            continue;
        }
        Connection* c = taggedRecord(fd, serial);
        if (!c) continue;
        Role role = Role::Socket;
        if (!holds(c, Role::Socket, fd)) {
            if (!holds(c, Role::Pipe, fd)) continue;  // its descriptor changed: a stale event
            role = Role::Pipe;
        }
        if (role == Role::Socket) {
            if (socketParked(c)) {
                parkedEvent(c, fd);
                continue;
            }
            // Known before any record of this pass runs: a request served
            // earlier in the pass must not go out on this connection.
            if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->peerClosed = true;
        }
        if (c->loopPass == run.pass) continue;  // TLS records with buffered input are read as such
        if (role == Role::Socket) ev = narrowEvents(c, ev);
        if (!ev) continue;
        c->loopPass = run.pass;
        loop.ready.push_back({fd, serial, ev, role});
    }
}

// New clients first; the records made here wait for the next pass, and the
// records already open are served in this one, newest first.
void dispatch(ServerState& server, LoopRun& run) {
    if (run.listenerReady) acceptWaiting(server, server.listenFd, false, run.accepting);
    if (run.peerReady && peerModeOn(server)) acceptWaiting(server, server.peerListenFd, true, run.accepting);
    settle(server);

    std::sort(loop.ready.begin(), loop.ready.end(),
              [](const ReadyRecord& a, const ReadyRecord& b) { return a.serial > b.serial; });
    for (const ReadyRecord& r : loop.ready) {
        Connection* c = readyRecord(r);
        if (!c) continue;  // gone, or its descriptor changed: next pass
        loop.serving = c;
        markDirty(c);
        markDirty(c->partner);
        serveRecord(c, r.role, r.events);
        if (loop.serving == c) markDirty(c->partner);
        loop.serving = nullptr;
        settle(server);
    }
    for (const ExtraWatch& x : run.extrasReady) {
        x.ready(server, x.arg);
        markAllDirty(server);  // it may have moved any record on
        settle(server);
    }
}

// Nothing happened: the time to tidy up.
void onIdle(ServerState& server) {
    if (!server.workerNumber) cleanOnIdle(server);  // the master cleans for its workers
    flushAccessLog(server);
    releaseIdleMemory();
}

}  // namespace

int prepareServer(ServerState& server) {
    raiseOpenFileLimit();
    reserveSpareDescriptor();
    tuneAllocator();
    loadServerInfo(server);
    setupTlsLocks();
    writePidFile(server);
    if (!openAccessLog(server)) return 0;
    loadPeerKeys(server.peerNet);
    // Before the port: a stop signal ends the wait for a busy one, even when
    // the server was started with the signal ignored.
    installSignals();
    // A worker has its socket from the master.
    if (server.listenFd == -1)
        server.listenFd = openListener(server, server.port, nullptr, server.listenAddress, LISTEN_BOTH_FAMILIES);
    if (server.listenFd == -1) {
        if (server.pidFile && !server.workerNumber) unlink(server.pidFile);
        return stopRequested() ? -1 : 0;
    }
    server.listeningPort = server.port;
    if (!(server.serverFlags & SF_DETACHED)) {
        char cwd[kPathSize];
        fprintf(stderr, "listening on port %i, working directory %s\n", server.port,
                getcwd(cwd, sizeof cwd) ? cwd : "?");
    }
    return 1;
}

int serveUntilStopped(ServerState& server) {
    loop = Loop{};
    loop.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epfd == -1) {
        logError(&server, "problem with select/poll: %s\n", errnoText());
        return 0;
    }
    watchSpecial(server.listenFd, EPOLLIN | EPOLLPRI);
    if (wakeDescriptor() != -1) watchSpecial(wakeDescriptor(), EPOLLIN);

    bool lost = false;  // the peer port stayed taken
    LoopRun run;
    for (;;) {
        workerPass(server);
        if (stopDue(server)) {
            saveServerInfo(server);
            break;
        }
        if (int32_t now = nowSeconds(); now >= run.nextSave) {
            run.nextSave = now + kServerInfoInterval;
            saveServerInfo(server);
        }
        if (reloadWhenDue(server, nowSeconds())) markAllDirty(server);
        PeerPort peer = preparePeerPort(server);
        if (peer == PeerPort::Stopped) continue;  // ends in order at the next pass
        if (peer == PeerPort::Lost) {
            lost = true;
            break;
        }
        closeDue(server);
        watchListeners(server, run);
        takeReadyWithoutWait(++run.pass);
        int n = epoll_wait(loop.epfd, run.events.data(), kMaxEvents, waitLimitMs(server, run));
        // A worker may have slept through the master's changes: what it
        // answers now must see them.
        if (server.peerNet.shareFollows) peerNetTick(server.peerNet, nowSeconds());
        if (n == 1 && loop.ready.empty() && run.events[0].data.u64 == eventTag(0, wakeDescriptor())) {
            drainWakes();  // only a signal: no traffic, as when the wait ran out
            n = 0;
        }
        if (n == 0 && loop.ready.empty()) {
            if (run.listening) onIdle(server);  // else only the listeners' rest ended
            continue;
        }
        if (n < 0) {
            // Any caught signal (a stop, a vanished peer's SIGPIPE) interrupts
            // the wait; that is no problem to report.
            if (errno != EINTR) logError(&server, "problem with select/poll: %s\n", errnoText());
            n = 0;
        }
        takeEvents(server, n, run);
        dispatch(server, run);
    }
    shutdownServer(server);
    close(loop.epfd);
    loop.timers.clear();
    loop = Loop{};
    cleanupTlsLocks();
    return lost ? 0 : 1;
}

int runServer(ServerState& server) {
    int prepared = prepareServer(server);
    // Stopped while it waited for the port: what was asked for.
    if (prepared <= 0) return prepared < 0 ? 1 : 0;
    return serveUntilStopped(server);
}

}  // namespace marrowfen
