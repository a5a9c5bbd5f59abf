#pragma once
#include <openssl/ssl.h>
#include <pthread.h>
#include <cassert>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/date_stamp.h"
#include "base/ip_address.h"
#include "base/timer_heap.h"
#include "base/unique_fd.h"
#include "records/cache_records.h"
#include "records/exchange.h"
#include "records/phase.h"
#include "records/tls_link.h"
#include "records/url_parts.h"

namespace marrowfen {

struct ServerState;
struct ResolverJob;

// Connection flag bits; the values appear in log lines.
enum : uint32_t {
    CF_SERVER_SIDE = 0x1,
    CF_TUNNEL = 0x8,
    CF_INTERNAL = 0x10,
    CF_NO_READ = 0x40,
    CF_CACHE_WRITE = 0x80,
    CF_REVALIDATING = 0x200,
    CF_REFRESH = 0x400,
    CF_NO_WRITE = 0x800,
    CF_LOCALTIME = 0x40000,
    CF_KEEP_ALIVE = 0x80000,
    CF_UNEXPIRED = 0x100000,
    CF_SOCKS = 0x400000,
    CF_SOCKS_CONNECT = 0x800000,
    CF_SOCKS_BIND = 0x1000000,
    CF_SOCKS4 = 0x4000000,
};

// Peer-network bits.
enum : uint32_t {
    PF_KEY_SEEN = 0x1,
    PF_VIA_PEER = 0x2,
    PF_PEER_PAGE = 0x4,
    PF_FROM_PEER = 0x8,
    PF_VIA_UPSTREAM = 0x10,  // through the upstream proxy of an "Other Proxy" rule
    PF_VIA_SOCKS5 = 0x20,    // with PF_VIA_UPSTREAM: that upstream speaks SOCKS 5
};

// What the current head held, settled at its end (Connection::headMarks).
enum : uint32_t {
    HM_CACHE_CONTROL = 0x1,    // a Cache-Control line
    HM_PRAGMA_NO_CACHE = 0x2,  // a Pragma line with no-cache
};

// Seconds and milliseconds of a moment.
struct TimeMs {
    int32_t sec;
    uint16_t ms;
};

// What a time rule reads of the local time: of a struct tm only the minute
// of the day and the weekday, kept small for every client.
struct LocalClock {
    int16_t minuteOfDay;  // tm_hour * 60 + tm_min
    int8_t weekday;       // tm_wday
};

// A further address to try: a resolved address (peerRef 0) or a peer member.
struct Candidate {
    IpAddress addr;
    uint16_t port;    // network byte order
    int32_t peerRef;  // 1 + index into the peer list, 0 when none
};
static_assert(sizeof(Candidate) == 24);

// Where the loop has registered one descriptor of a record.
struct LoopWatch {
    int32_t fd = -1;
    uint32_t events = 0;  // asked for it
};

// One socket endpoint: a client of the proxy (ClientConnection), or the
// upstream half of its exchange (UpstreamConnection); the two halves point at
// each other through partner. This common part is what both sides use: the
// socket, TLS layer, buffers and the loop's bookkeeping. A side's own fields
// are reached through clientOf/upstreamOf. Its descriptors each have one
// role: fd is only ever the socket; an upstream's lookup pipe
// (resolverPipeRead) and the cache file its answer is read from (storedFile)
// are owned beside it, and the socket waits, still registered, while either
// stands for it (socketParked). Owned texts are std::string, empty when
// absent; url alone is still a malloc'ed C string (null when absent).
// Lengths and byte counts of bodies and tunnels are 64-bit: one transfer may
// pass 2 GiB. The fields of the current exchange are those of its Exchange
// part (for now reached as the record's own, c->method), which endExchange
// replaces whole.
struct Connection : Exchange {
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual ~Connection() = default;

    int32_t fd = -1;
    IpAddress remoteAddr{};
    int32_t remotePort = 0;
    char* url = nullptr;
    uint32_t flags = 0;
    Phase phase{};  // changed only through records/phase.h
    ByteBuffer out{};
    ByteBuffer forwardHeaders{};
    Connection* partner = nullptr;
    int32_t lastActive = 0;
    ServerState* server = nullptr;
    ByteBuffer in{};
    TimeMs startTime{};
    int32_t exchanges = 0;
    int64_t totalIn = 0;
    int64_t totalOut = 0;
    const char* pageImage = nullptr;
    // A client's entry is what its request found stored (for revalidation);
    // the upstream's is the one its answer is served from or written to.
    CacheEntry cacheEntry{};
    TlsLink tls;
    BIO* tlsBio = nullptr;  // the BIO tls was given (it frees it), null without one
    Connection* next = nullptr;
    Connection* prev = nullptr;
    // Event loop bookkeeping, owned by the loop (zero for a new record).
    uint32_t loopSerial = 0;  // order of the loop's first sight, 0 before it
    uint32_t loopMarks = 0;
    uint32_t loopPass = 0;  // the pass that last took the record as ready
    LoopWatch socketWatch;  // fd
    LoopWatch pipeWatch;    // an upstream's resolverPipeRead
    LoopWatch fileWatch;    // an upstream's storedFile: always ready, never in the epoll set
    Timer limitTimer{};     // the next of its time limits (idle, head, upstream)
    // The loop saw the peer close the connection (or send while parked): a
    // kept connection carries no further request. A fresh connect clears it.
    bool peerClosed = false;

protected:
    Connection() = default;
};

// The proxy's client: the PROXY header a balancer sends, the clock of its
// request head and the local time its rules read.
struct ClientConnection final : Connection {
    int32_t headStarted = 0;  // first byte of the client's head in progress; 0: none
    LocalClock localClock{};  // with CF_LOCALTIME: when the request's rules read the time
    int32_t proxyHeader = 0;  // ProxyHeaderStage
};

// The upstream half: where it may connect (candidates, the resolver's job),
// where it did, the cache file it writes and the upstream proxy it goes
// through.
struct UpstreamConnection final : Connection {
    // No constructor of its own: made with (), every plain field starts at zero.
    ~UpstreamConnection() override { pthread_mutex_destroy(&lock); }

    UniqueFd cacheFd;  // the copy being written (CF_CACHE_WRITE)
    CacheWrite cacheWrite{};
    IpAddress connectedAddr{};
    uint16_t connectedPort = 0;
    Candidate* candidates = nullptr;
    int32_t nextCandidate = 0;
    int32_t candidateCount = 0;
    // Monotonic ms at which a connect still under way gives way to the next
    // candidate, of the other family; 0: it may take its whole time limit.
    int64_t familyWaitEndsMs = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    ResolverJob* resolverJob = nullptr;
    pthread_t resolverThread{};
    UniqueFd resolverPipeRead;  // readable once the lookup has answered
    UniqueFd resolverPipeWrite;
    // The cache file this record reads its exchange's answer from
    // (ServingFromCache; a copy from memory has none). endExchange closes it.
    UniqueFd storedFile;
    std::string upstreamHost;  // with PF_VIA_UPSTREAM: the upstream proxy's host (port: targetPort)
    std::string tunnelTarget;  // "host:port" the open connection leads to through a SOCKS 5 upstream
};

inline bool isUpstreamSide(const Connection* c) { return (c->flags & CF_SERVER_SIDE) != 0; }

// The side's own part of a record known to be of that side (null stays null).
template <class Side, class Record>
Side* sideOf(Record* c) {
    assert(!c || dynamic_cast<Side*>(c));
    return static_cast<Side*>(c);
}
inline ClientConnection* clientOf(Connection* c) { return sideOf<ClientConnection>(c); }
inline const ClientConnection* clientOf(const Connection* c) { return sideOf<const ClientConnection>(c); }
inline UpstreamConnection* upstreamOf(Connection* c) { return sideOf<UpstreamConnection>(c); }
inline const UpstreamConnection* upstreamOf(const Connection* c) { return sideOf<const UpstreamConnection>(c); }

// A lookup's pipe is open, or a cache file answers (a client has neither).
inline bool hasResolverPipe(const Connection* c) {
    return isUpstreamSide(c) && upstreamOf(c)->resolverPipeRead.valid();
}
inline bool hasStoredFile(const Connection* c) { return isUpstreamSide(c) && upstreamOf(c)->storedFile.valid(); }
// Their descriptors, -1 when none.
inline int32_t resolverPipeFd(const Connection* c) {
    return isUpstreamSide(c) ? upstreamOf(c)->resolverPipeRead.get() : -1;
}
inline int32_t storedFileFd(const Connection* c) { return isUpstreamSide(c) ? upstreamOf(c)->storedFile.get() : -1; }

// A client and the PROXY header a balancer puts before its bytes.
enum ProxyHeaderStage : int32_t {
    PROXY_HEADER_REFUSED = 0,  // from anyone else: one at the start is refused
    PROXY_HEADER_DUE = 1,      // from a listed balancer: the connection must begin with one
    PROXY_HEADER_SETTLED = 2,  // read, or the start was seen to be none
};

// A client record (no partner, or a partner that is itself upstream), or
// the upstream record of the client partner; linked into the server's list.
Connection* newConnection(ServerState& server, Connection* partner);
// The upstream record of client, or one of its own while client is null.
UpstreamConnection* newUpstreamConnection(ServerState& server, Connection* client);
void queueOutput(Connection* c, const char* bytes, int32_t length);
// queueOutput of a whole text.
void queueText(Connection* c, const char* text);
void queueText(Connection* c, const std::string& text);
// Marked for the loop to destroy (or recycle) at its next pass.
inline bool isClosing(const Connection* c) { return c->phase == Phase::Closing; }
// The record's URL, or the empty text while it has none.
inline const char* urlText(const Connection* c) { return c->url ? c->url : ""; }
void closeResolverPipe(Connection* c);
// Closes the cache file an answer was read from; answers close's result.
int closeStoredFile(Connection* c);
int32_t elapsedMs(TimeMs later, TimeMs earlier);
TimeMs nowMs();
bool outputDrained(const Connection* c);
int32_t pendingOutput(const Connection* c);
bool inRelayMode(const Connection* c);
// The exchange's request is a GET (the method is compared as sent).
inline bool isGetRequest(const Connection* c) { return c->method == "GET"; }
// Some of the head in progress has been read: lines of a request or a
// response, or SOCKS messages.
bool headLinesTaken(const Connection* c);

// What the handlers and the loop ask of a record's state, answered by its
// phase. Closing stands over the phase it ended, so the few answers a
// closing record still needs come from what it holds.

// The upstream record answers from a stored copy (a cache file, or memory)
// instead of its origin; a closing one to the end of its exchange.
inline bool servingFromCache(const Connection* s) {
    return s->phase == Phase::ServingFromCache || (isClosing(s) && s->answeredFromCache);
}
// The socket stands behind a lookup's pipe or a stored copy (a cache file,
// or memory): nothing is sent or read on it meanwhile, and an event on it
// only says that its peer closed it (peerClosed).
inline bool socketParked(const Connection* c) { return hasResolverPipe(c) || hasStoredFile(c) || servingFromCache(c); }
// A lookup's answer is still to be taken: its worker may be writing the
// candidates. A closing record's lookup runs until its pipe is closed.
inline bool lookupPending(const Connection* s) {
    return s->phase == Phase::Resolving || (isClosing(s) && hasResolverPipe(s));
}
// A tunnel or SOCKS connect whose client is told once the connect (through
// an upstream proxy: the upstream's confirmation) has succeeded. Through a
// peer, or for a CONNECT through an HTTP upstream, the far end tells it.
inline bool confirmsConnect(const Connection* s) {
    if (!(s->flags & CF_SERVER_SIDE) || (s->peerFlags & PF_VIA_PEER)) return false;
    if (s->flags & CF_SOCKS) return !(s->flags & CF_SOCKS_BIND);
    bool httpUpstream = (s->peerFlags & (PF_VIA_UPSTREAM | PF_VIA_SOCKS5)) == PF_VIA_UPSTREAM;
    return (s->flags & CF_TUNNEL) && !httpUpstream;
}
// The client of such a connect still waits to hear of it.
inline bool connectPending(const Connection* s) {
    switch (s->phase) {
    case Phase::Resolving:
    case Phase::Connecting:
    case Phase::UpstreamHandshake:
        return confirmsConnect(s);
    default:
        return false;
    }
}
// The upstream's answer to this client is complete; what is queued drains.
inline bool responseDone(const Connection* client) { return client->phase == Phase::Draining; }
// A SOCKS bind's listening socket, still waiting for its one caller.
inline bool bindListening(const Connection* s) {
    return (s->flags & CF_SERVER_SIDE) && (s->flags & CF_SOCKS_BIND) &&
           (s->phase == Phase::ReadingHead || s->phase == Phase::Connecting);
}
// Whether what c queues goes out on its socket now: always for a client; for
// an upstream record from its connect until its exchange ends, and for a
// closing one whatever it still holds.
inline bool sendsOnSocket(const Connection* c) {
    if (!(c->flags & CF_SERVER_SIDE)) return true;
    switch (c->phase) {
    case Phase::Connecting:
    case Phase::UpstreamHandshake:
    case Phase::WaitingForResponseHead:
    case Phase::Relaying:
    case Phase::Tunnel:
        return true;
    case Phase::Closing:
        return pendingOutput(c) > 0 && !hasResolverPipe(c);
    default:
        return false;
    }
}

// What the event loop must hear of a record's descriptors. The loop sets
// these when it is linked in; without it (tools, unit tests) nothing is
// watched and they stay null.
struct LoopHooks {
    // A record is about to be destroyed.
    void (*forgetConnection)(Connection* c);
    // A descriptor of a record that lives on is about to be closed.
    void (*unwatchDescriptor)(Connection* c, int fd);
};
extern LoopHooks loopHooks;
inline void forgetConnection(Connection* c) {
    if (loopHooks.forgetConnection) loopHooks.forgetConnection(c);
}
inline void unwatchDescriptor(Connection* c, int fd) {
    if (loopHooks.unwatchDescriptor) loopHooks.unwatchDescriptor(c, fd);
}

}  // namespace marrowfen
