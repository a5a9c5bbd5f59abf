#include "http/relay.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "admin/error_log.h"
#include "admin/stats_record.h"
#include "anon/peer_net.h"
#include "base/byte_buffer.h"
#include "base/header_line.h"
#include "base/helpers.h"
#include "base/number_parse.h"
#include "cache/cache_store.h"
#include "http/body_splice.h"
#include "http/exchange.h"
#include "http/message_pages.h"
#include "http/proxy_header.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/router.h"
#include "http/socks.h"
#include "http/upstream_proxy.h"
#include "http1/body_framer.h"
#include "http1/head_checks.h"
#include "http1/message_head.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// What a receive gave besides a byte count.
constexpr int32_t kReadRetry = -2;   // TLS wants another try later
constexpr int32_t kReadFailed = -3;  // TLS failure, already logged

bool isServerSide(const Connection* c) { return c->flags & CF_SERVER_SIDE; }

void logTlsError(Connection* c, const char* format, int result) {
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(SSL_get_error(c->tls, result)), text, sizeof text);
    logError(c->server, format, text);
    // The queue is the thread's: left filled, it would make the next record's
    // TLS answers look like failures.
    ERR_clear_error();
}

bool tlsShouldRetry(Connection* c) {
    BIO* bio = c->tlsBio ? c->tlsBio : SSL_get_rbio(c->tls);
    return bio && BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY);
}

// One receive into [into, into + room): the count, 0 at end of stream, -1
// after a logged plain failure, or kReadRetry / kReadFailed.
int32_t receive(Connection* c, char* into, int32_t room) {
    if (servingFromCache(c)) return readStoredCopy(c, into, room);
    if (c->tls) {
        int n = SSL_read(c->tls, into, room);
        // The TLS layer may hold more decrypted bytes, which poll cannot see.
        if (n == room || SSL_pending(c->tls) > 0) c->tls.setReadPending(true);
        if (n >= 0) return n;
        if (tlsShouldRetry(c)) return kReadRetry;
        logTlsError(c, "problem reading ssl data: %s\n", n);
        return kReadFailed;
    }
    ssize_t n = recv(c->fd, into, static_cast<size_t>(room), 0);
    if (n < 0) logError(c->server, "problem reading: %i, %s\n", c->fd, errnoText());
    return static_cast<int32_t>(n);
}

// A queue grown large for a client that kept up goes back to small storage
// once that client has stalled with little left to send: otherwise it would
// stay resident for every stalled client.
void shrinkQueue(ByteBuffer* b, int32_t reserve) {
    int32_t unread = b->end - b->start;
    if (!b->data || b->capacity <= 4 * int64_t{kRelayReadReserve} || unread > 2 * kRelayReadReserve) return;
    ByteBuffer fresh{};
    bufferReserve(&fresh, unread + reserve);
    memcpy(fresh.data, b->data + b->start, static_cast<size_t>(unread));
    fresh.end = unread;
    fresh.data[unread] = '\0';
    bufferFree(b);
    *b = fresh;
}

// Offers at least `reserve` bytes at the end of b; answers the room, all that
// is free below the terminator, or at most `reserve` when `bounded`: a queue
// grown for a fast client must not take a large read once it stalls. A
// `movable` queue may move to smaller storage.
int32_t prepareRead(ByteBuffer* b, int32_t reserve, bool bounded, bool movable) {
    // A drained queue is filled from its front again.
    if (b->data && b->start == b->end) b->start = b->end = 0;
    if (movable) shrinkQueue(b, reserve);
    bufferReserve(b, reserve);
    int32_t room = b->capacity - b->end - 1;
    return bounded ? std::min(room, reserve) : room;
}

// A client whose request (head and body) is complete: what it sends now is
// its next request, which waits in `in` until this exchange has ended.
bool holdsInput(const Connection* c) {
    return !isServerSide(c) && inRelayMode(c) && c->framer.done() && (c->partner || !outputDrained(c));
}

// Most bytes a relay-mode read of c may take: a request body with a known
// length is read no further than its end.
int32_t readLimit(const Connection* c, int32_t room) {
    int64_t left = c->framer.bytesLeft();
    if (isServerSide(c) || left < 0) return room;
    return static_cast<int32_t>(std::min<int64_t>(room, left));
}

// Closes an upstream connection that can no longer carry a request (it
// sent more than was asked for, or went away while idle); the record stays
// the client's partner and connects afresh for the next request.
void dropUpstream(Connection* s) {
    if (servingFromCache(s)) return;
    closeTls(s);
    if (s->fd != -1) close(s->fd);
    s->fd = -1;
    upstreamOf(s)->connectedAddr = IpAddress{};
    upstreamOf(s)->connectedPort = 0;
}

// A response that ran past its length is not trusted as a whole: no copy
// of it is kept.
void dropCacheCopy(Connection* s) { abandonCacheWrite(s); }

// A server-side record with nothing asked of its connection: whatever it
// reads was never requested.
bool idleUpstream(const Connection* c) {
    if (!isServerSide(c) || servingFromCache(c) || inRelayMode(c) || headLinesTaken(c)) return false;
    // Its exchange has ended, or its client is still sending the next head.
    return !c->url || (c->partner && !inRelayMode(c->partner));
}

// Whether a plain partner takes what it is sent: it has taken a good part
// of a large read already, and its socket has next to nothing waiting to go
// out. A client that stops reading closes its window, and what it is sent
// then waits in the socket, however much its kernel took in before.
bool partnerKeepsUp(const Connection* p) {
    if (p->tls || p->fd < 0 || servingFromCache(p)) return false;
    if (p->bytesOut + p->totalOut < kRelayReadMax / 4) return false;
    // A socket that is not TCP counts what its peer has not read yet.
    int unsent = 0;
    if (ioctl(p->fd, SIOCOUTQNSD, &unsent) != 0 && ioctl(p->fd, SIOCOUTQ, &unsent) != 0) return false;
    return unsent < kRelayReadReserve;
}

// Room for the next relay-mode read of c: large reads only towards a partner
// that keeps up and has little queued, so that one that stalls never holds
// much more than one normal reserve.
int32_t relayReserve(const Connection* c) {
    // A copy in memory goes to the client's queue whole.
    if (int64_t left = storedCopyLeft(c); left >= 0)
        return static_cast<int32_t>(std::clamp<int64_t>(left + 1, kReadReserve, kRelayReadMax));
    int64_t wanted = kRelayReadMax;
    if (int64_t left = c->framer.bytesLeft(); left >= 0) wanted = left + 1;
    const Connection* p = c->partner;
    int64_t cap = p && pendingOutput(p) < kFlowControlMark && partnerKeepsUp(p) ? kRelayReadMax : kRelayReadReserve;
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, kReadReserve, cap));
}

void countReceived(Connection* c, int32_t n) {
    ServerState* server = c->server;
    if (servingFromCache(c)) countBytes(server->stats().statsCached, n);
    if (c->peerFlags & PF_FROM_PEER) countBytes(server->stats().statsAnon, n);
    countBytes((c->flags & CF_SOCKS) ? server->stats().statsNonWeb : server->stats().statsTotal, n);
}

// A splice of the body moved n bytes, or met the end of the stream (0) or a
// failure (-1) as a receive would have.
After afterSplice(Connection* s, int64_t n) {
    if (n < 0) logError(s->server, "problem reading: %i, %s\n", s->fd, errnoText());
    if (n <= 0) return After::DestroyNow;
    countReceived(s, static_cast<int32_t>(n));
    s->bytesIn += n;
    // A length or an end with the connection is framed by the count alone.
    s->framer.feed(nullptr, static_cast<size_t>(n));
    return After::Keep;
}

// The second reply of a SOCKS bind: the listening socket accepted its one
// connection, which now carries the exchange.
After acceptSocksBind(Connection* c) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    int fd = accept4(c->fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return After::Keep;
        logError(c->server, "problem accepting socks bind: %s\n", errnoText());
        return After::DestroyNow;
    }
    // Only the address that the request named may use the listener.
    IpAddress caller{};
    uint16_t callerPort = 0;
    if (!fromSockaddr(reinterpret_cast<sockaddr*>(&from), &caller, &callerPort) || !(caller == c->targetAddr)) {
        close(fd);
        return After::Keep;
    }
    close(c->fd);
    setNonBlocking(fd, 1);
    c->fd = fd;
    if (c->partner) queueSocksReply(c->partner, from, ((c->flags | c->partner->flags) & CF_SOCKS4) != 0);
    enterConnected(c);
    c->lastActive = nowSeconds();
    return After::Keep;
}

bool startsSocks(const Connection* c) {
    if (c->flags & CF_SOCKS) return true;
    if (inRelayMode(c) || headLinesTaken(c) || bufferIsEmpty(&c->in)) return false;
    unsigned char first = static_cast<unsigned char>(c->in.data[c->in.start]);
    return first == kSocks4Version || first == kSocks5Version || first == kPeerRelayPrefix;
}

After handleSocksHead(Connection* c) {
    c->flags |= CF_SOCKS | CF_NO_READ | CF_NO_WRITE;
    // A message that waits for the login command is read again afterwards.
    while (!inRelayMode(c) && c->phase != Phase::WaitingForLogin && !bufferIsEmpty(&c->in)) {
        ByteBuffer before = c->in;
        int answer = handleSocksInput(c);
        if (answer == SOCKS_CLOSE) return After::DestroyNow;
        if (answer == SOCKS_MORE) return After::Keep;
        // A handler that consumed nothing would spin the whole server here.
        if (c->in.data == before.data && c->in.start == before.start && c->in.end == before.end) return After::Keep;
    }
    return After::Keep;
}

// What a request is refused for, and how the line of a response cut off
// begins.
struct FaultWords {
    const char* request;
    const char* response;
};

FaultWords faultWords(FramingFault why) {
    switch (why) {
    case FramingFault::ChunkLineTooLong:
        return {"chunk-size line too long", "chunk num too long"};
    case FramingFault::NoCrlfAfterData:
        return {"chunk data not followed by CRLF", "bad chunk size"};
    default:
        return {"bad chunk-size line", "bad chunk size"};
    }
}

// A chunked body that cannot be read: a request is refused (nothing of this
// read goes on), a response is cut off.
void chunkFault(Connection* c, const FrameStep& step) {
    std::string bytes(step.held, step.heldLength);
    bytes.append(step.at, step.length);
    FaultWords words = faultWords(step.fault);
    if (!isServerSide(c)) {
        rejectRequest(c, words.request, bytes.data(), bytes.size());
        return;
    }
    logError(c->server, "%s: aborting: %s\nchunknum:%s\n", words.response, shownText(urlText(c)).c_str(),
             shownText(bytes.data(), bytes.size()).c_str());
}

// How many of n newly received bytes belong to the record's current message
// body (fewer than n once it has ended inside them), through the record's
// framer; -1 when the transfer must be aborted.
int32_t bodyPart(Connection* c, const char* bytes, int32_t n) {
    FrameStep step = c->framer.feed(bytes, static_cast<size_t>(n));
    if (step.fault != FramingFault::None) {
        chunkFault(c, step);
        return -1;
    }
    return static_cast<int32_t>(step.used);
}

// A request's body at the end of its head: its Content-Length, its chunks,
// or nothing; a tunnel relays until either side ends.
void settleRequestBody(Connection* c) {
    // A request that had nowhere to go (its page is queued) is framed as if
    // its head had said nothing of a body.
    const RequestHead& head = c->requestHead;
    int64_t length = c->partner ? head.contentLength : -1;
    BodyKind kind = requestBodyKind((c->flags & (CF_TUNNEL | CF_SOCKS)) != 0, c->partner && head.chunked, length);
    c->framer = framerFor(kind, length, true);
    if (kind == BodyKind::UntilClose) c->flags &= ~CF_KEEP_ALIVE;
}

bool speaksHttp10(const char* text) { return text && strncasecmp(text, "HTTP/1.0", 8) == 0; }

// Copies bytes into the cache file of a record that writes one.
void cacheBytes(Connection* s, const char* bytes, int32_t n) {
    if (!(s->flags & CF_CACHE_WRITE) || n <= 0) return;
    ByteBuffer view{const_cast<char*>(bytes), n, n + 1, 0};
    writeCacheBytes(s, &view, 0, n);
}

// The response head held while it was read goes to the client (and into the
// cache file as the origin sent it). Where the client would otherwise guess
// wrong about its connection, the proxy says what it will do.
void flushResponseHead(Connection* s, bool carriageReturn) {
    Connection* c = s->partner;
    ByteBuffer* head = &s->forwardHeaders;
    bool http10 = head->data && speaksHttp10(head->data + head->start);
    if (head->data) {
        cacheBytes(s, head->data + head->start, head->end - head->start);
        queueOutput(c, head->data + head->start, head->end - head->start);
    }
    bufferFree(head);
    const char* eol = carriageReturn ? "\r\n" : "\n";
    int32_t eolLength = carriageReturn ? 2 : 1;
    bool wanted = c->flags & CF_KEEP_ALIVE;
    if (s->status == 101) {
        // The exchange turns into a tunnel: raw bytes both ways until either
        // side ends, and what the client sent early goes first.
        c->flags &= ~CF_KEEP_ALIVE;
        c->framer = BodyFramer::untilClose();
        enterTunnel(c);
        enterTunnel(s);
        if (!bufferIsEmpty(&c->in)) {
            queueOutput(s, c->in.data + c->in.start, c->in.end - c->in.start);
            c->in.start = c->in.end;
        }
    } else if (s->flags & CF_TUNNEL) {
        // An upstream proxy's answer to CONNECT: the tunnel follows.
    } else if (!wanted || s->framer.kind() == BodyKind::UntilClose) {
        // The connection ends after this answer (the client asked so, or the
        // body ends with the connection): the client is told.
        c->flags &= ~CF_KEEP_ALIVE;
        queueOutput(c, "Connection: close", 17);
        queueOutput(c, eol, eolLength);
    } else if (http10 || speaksHttp10(c->protocol.c_str())) {
        queueOutput(c, "Connection: keep-alive", 22);
        queueOutput(c, eol, eolLength);
    }
    cacheBytes(s, eol, eolLength);
    queueOutput(c, eol, eolLength);
}

// The end of a head that headComplete let go on: the empty line is forwarded
// with the body bytes that followed it, and the record relays from now on.
// Answers 0 when the record must be destroyed.
After finishHead(Connection* c, bool carriageReturn) {
    c->headRead = true;
    enterRelaying(c);
    ByteBuffer* in = &c->in;
    Connection* p = c->partner;
    if (!isServerSide(c)) settleRequestBody(c);
    if (!p) {
        if (in->data && isServerSide(c)) in->start = in->end = 0;
        return After::Keep;
    }
    // A SOCKS 5 upstream carries a tunnel as a direct connection would.
    bool httpUpstream = (p->peerFlags & (PF_VIA_UPSTREAM | PF_VIA_SOCKS5)) == PF_VIA_UPSTREAM;
    bool directTunnel = isServerSide(p) && (p->flags & CF_TUNNEL) && !(p->peerFlags & PF_VIA_PEER) && !httpUpstream;
    if (isServerSide(c)) {
        flushResponseHead(c, carriageReturn);
    } else if (!directTunnel) {
        queueOutput(p, carriageReturn ? "\r\n" : "\n", carriageReturn ? 2 : 1);
    }
    if (isServerSide(c) && (c->peerFlags & PF_PEER_PAGE)) appendBaseHref(p, c->framer.kind() == BodyKind::Chunked);
    bool excess = false;
    int32_t rest = in->data ? in->end - in->start : 0;
    if (rest > 0) {
        const char* body = in->data + in->start;
        int32_t used = bodyPart(c, body, rest);
        // A refused request body has its page queued; a response's is cut off.
        if (used < 0) return isServerSide(c) ? After::DestroyNow : After::Keep;
        queueOutput(p, body, used);
        if (isServerSide(c)) cacheBytes(c, body, used);
        in->start += used;
        excess = used < rest;
    }
    // What follows a request is the next request; what follows a response
    // was never asked for.
    if (in->data && (isServerSide(c) || bufferIsEmpty(in))) in->start = in->end = 0;
    if (excess && isServerSide(c)) dropCacheCopy(c);
    endOfBodyCheck(c);
    if (excess && isServerSide(c)) dropUpstream(c);
    return After::Keep;
}

// A client whose routing ended its exchange another way (a cached copy, a
// page): it relays nothing, its body is passed over, and what follows it
// waits as the next request.
void holdUnrouted(Connection* c) {
    c->headRead = true;
    enterRelaying(c);
    settleRequestBody(c);
    ByteBuffer* in = &c->in;
    int32_t rest = in->data ? in->end - in->start : 0;
    if (rest <= 0) return;
    int32_t used = bodyPart(c, in->data + in->start, rest);
    if (used < 0) used = rest;
    in->start += used;
}

// Routing did not send the request on: it was answered another way, or it
// waits for its login command. A waiting one relays nothing yet: its body
// waits with its head and goes behind the request once it is routed.
void requestNotRouted(Connection* c) {
    if (c->phase == Phase::WaitingForLogin) return;
    holdUnrouted(c);
    if (c->partner) relayMemoryCopy(c->partner);
}

// Reads on in the head at the start of c->in, and once it is complete
// routes the request or settles the response.
After handleHeadLines(Connection* c) {
    // Bytes behind a head that waits for the login command wait with it.
    while (!inRelayMode(c) && c->phase != Phase::WaitingForLogin) {
        HeadRead read = isServerSide(c) ? readResponseHead(c) : readRequestHead(c);
        if (read.after != After::Keep || !read.complete) return read.after;
        const char* eol = read.carriageReturn ? "\r\n" : "\n";
        int32_t eolLength = read.carriageReturn ? 2 : 1;
        if (isServerSide(c) && isInterimResponse(c)) {
            // An interim answer (100 Continue): relay its head and read the
            // real response head that follows on the same connection.
            if (c->partner) {
                ByteBuffer* head = &c->forwardHeaders;
                if (head->data) queueOutput(c->partner, head->data + head->start, head->end - head->start);
                queueOutput(c->partner, eol, eolLength);
            }
            bufferFree(&c->forwardHeaders);
            c->responseHead = ResponseHead{};
            c->status = 0;
            continue;
        }
        if (!headComplete(c)) {
            if (!isServerSide(c)) requestNotRouted(c);
            return After::Keep;
        }
        if (finishHead(c, read.carriageReturn) == After::DestroyNow) return After::DestroyNow;
    }
    return After::Keep;
}

// Input already buffered for a record in head mode.
After parseInput(Connection* c) {
    if (!isServerSide(c)) {
        // A PROXY header refused, or not yet whole.
        int preface = takeProxyHeader(c);
        if (preface < 0) return After::DestroyNow;
        if (preface == 0) return After::Keep;
        if (startsSocks(c)) return handleSocksHead(c);
    }
    return handleHeadLines(c);
}

// Reads of an idle upstream connection: the origin closed it, or sent what
// nobody asked for. Either way it carries no further request.
After readIdleUpstream(Connection* c, int32_t n) {
    (void)n;
    dropUpstream(c);
    if (c->in.data) c->in.start = c->in.end = 0;
    return After::Keep;
}

// Whether a non-blocking connect has completed without an error.
bool connectCompleted(const Connection* s) {
    if (s->fd == -1 || hasResolverPipe(s)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    return getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
           getpeername(s->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

}  // namespace

void tunnelEstablished(Connection* s) {
    enterRelaying(s);
    s->status = 200;  // what the client was told, for the access log
    Connection* c = s->partner;
    if (!c) return;
    if (s->flags & CF_SOCKS) {
        sendSocksSuccess(c);
    } else {
        static const char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";
        queueOutput(c, kEstablished, sizeof kEstablished - 1);
    }
}

After readHandler(Connection* c) {
    checkPhase(c);
    if (c->partner) checkPhase(c->partner);
    // A bind listener's wait is counted from the bind: strangers knocking
    // do not extend it.
    if (bindListening(c)) return acceptSocksBind(c);
    c->lastActive = nowSeconds();
    if (c->phase == Phase::UpstreamHandshake) return readUpstreamHandshake(c);
    // An origin that speaks first: the client hears of the connect before
    // it gets the origin's first bytes.
    if (connectPending(c) && connectCompleted(c)) tunnelEstablished(c);
    bool relay = inRelayMode(c);
    Connection* p = c->partner;
    bool hold = holdsInput(c);
    if (relay && !p && !hold) return After::DestroyNow;

    // Relay mode reads straight into the partner's queue; what would go to a
    // partner that serves a cache file is read and dropped. A client whose
    // request is complete keeps what it sends for later.
    bool drop = relay && !hold && servingFromCache(p);
    bool forward = relay && !hold && !drop;
    ByteBuffer* target = forward ? &p->out : &c->in;
    // A queue grown for large reads moves to small storage once its partner
    // no longer keeps up. Only a client's queue may move: a server-side one
    // holds the peer key's position while its request waits (peerSlot).
    int32_t reserve = forward ? relayReserve(c) : kReadReserve;
    // What is queued for the client goes before the spliced rest; while the
    // client is behind, the loop's write path sends it and this read queues.
    if (forward && splicesBody(c) && outputDrained(p)) {
        int64_t moved = spliceBody(c, reserve);
        if (moved != kSpliceNone) return afterSplice(c, moved);
    }
    bool movable = forward && reserve <= kRelayReadReserve && (!isServerSide(p) || outputDrained(p));
    int32_t room = prepareRead(target, reserve, forward, movable);
    if (relay && !hold) room = readLimit(c, room);
    char* into = target->data + target->end;
    int32_t n = receive(c, into, room);
    if (n == kReadRetry) return After::Keep;
    if (n == kReadFailed) return After::DestroyNow;
    if (idleUpstream(c) && !relay) return readIdleUpstream(c, n);
    if (n <= 0) {
        if (isServerSide(c) && c->bytesOut == 0 && !outputDrained(c)) {
            // A kept connection that the origin closed before it got this
            // request: a fresh one carries it.
            if (c->exchanges > 0 && !(c->peerFlags & PF_VIA_PEER)) {
                dropUpstream(c);
                return connectUpstream(c) == -1 ? After::DestroyNow : After::Keep;
            }
            return tryNextCandidate(c) == -1 ? After::DestroyNow : After::Keep;
        }
        return After::DestroyNow;
    }
    into[n] = '\0';
    // The head's deadline runs from its first byte, however slowly the rest comes.
    if (!isServerSide(c) && !relay && clientOf(c)->headStarted == 0) {
        clientOf(c)->headStarted = c->lastActive;
        enterReadingHead(c);
    }
    int32_t used = n;
    if (relay && !hold) {
        used = bodyPart(c, into, n);
        if (used < 0) return isServerSide(c) ? After::DestroyNow : After::Keep;
    }
    if (isServerSide(c)) {
        if (c->bytesIn == 0) notePeerSuccess(c);
        // Through the network the last member answers the SOCKS client; its
        // reply says whether the connect was granted.
        if (c->bytesIn == 0 && (c->flags & CF_SOCKS_CONNECT) && (c->peerFlags & PF_VIA_PEER) && n >= 2 &&
            into[1] == ((c->flags & CF_SOCKS4) ? 0x5A : 0))
            c->status = 200;
        countReceived(c, n);
        if (c->flags & CF_CACHE_WRITE) writeCacheBytes(c, target, target->end, used);
    }
    c->bytesIn += n;

    if (relay && !hold) {
        if (drop) {
            // Passed over: only what lies past the body stays, as the next request.
            memmove(into, into + used, static_cast<size_t>(n - used));
            target->end += n - used;
            target->data[target->end] = '\0';
            return After::Keep;
        }
        target->end += used;
        if (used < n) {
            if (isServerSide(c)) {
                // More than the response's length: never relayed, and the
                // connection is not trusted with another request.
                into[used] = '\0';
                dropCacheCopy(c);
                endOfBodyCheck(c);
                dropUpstream(c);
                return After::Keep;
            }
            bufferAppend(&c->in, into + used, n - used);
        }
        into[used] = '\0';
        trimSocks4UserId(c);
        endOfBodyCheck(c);
        return After::Keep;
    }
    target->end += n;
    if (hold) {
        if (c->in.end - c->in.start > kMaxHeadBytes) {
            logError(c->server, "pipelined requests too long: aborting: %s\n", shownText(urlText(c)).c_str());
            return After::DestroyNow;
        }
        return After::Keep;
    }
    if (c->bytesIn > kMaxHeadBytes) {
        logError(c->server, "head too long: aborting: %s\n", shownText(urlText(c)).c_str());
        if (isServerSide(c)) sendMessagePage(c, "bad header from web server", "502 Bad Gateway");
        return After::DestroyNow;
    }
    return parseInput(c);
}

// A request that came while the last one was answered is taken once that
// answer is out.
static bool pipelinedRequestWaits(const Connection* c) {
    return !isServerSide(c) && !inRelayMode(c) && !headLinesTaken(c) && !isClosing(c) && !bufferIsEmpty(&c->in);
}

After resumeRequest(Connection* c) {
    if (c->flags & CF_SOCKS) return handleSocksHead(c);
    if (!headComplete(c)) {
        requestNotRouted(c);
        return After::Keep;
    }
    // The empty line has been consumed; its line end matches the request line's.
    bool carriageReturn = !c->protocol.empty() && c->protocol.back() == '\r';
    if (finishHead(c, carriageReturn) == After::DestroyNow) return After::DestroyNow;
    return handleHeadLines(c);
}

After writeHandler(Connection* c) {
    checkPhase(c);
    if (c->partner) checkPhase(c->partner);
    // The connect of a tunnel has completed once its socket turns writable;
    // through an upstream, once the upstream has confirmed.
    bool handshake = c->phase == Phase::UpstreamHandshake;
    if (connectPending(c)) {
        if (!connectCompleted(c)) return After::Keep;
        if (!handshake) tunnelEstablished(c);
    }
    // During the handshake only its own bytes go out.
    int32_t allowed = handshake ? c->handshakeQueued : INT32_MAX;
    if (!outputDrained(c) && allowed > 0) {
        ByteBuffer* out = &c->out;
        const char* from = out->data + out->start;
        int32_t n = std::min(out->end - out->start, allowed);
        int32_t sent;
        if (c->tls) {
            // A retried write finds the queue grown and perhaps moved; a
            // large queue goes out record by record.
            SSL_set_mode(c->tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
            int r = SSL_write(c->tls, from, n);
            if (r < 0) {
                if (tlsShouldRetry(c)) {
                    c->tls.setWriteBlocked(true);
                    return After::Keep;
                }
                logTlsError(c, "problem sending ssl data: %s\n", r);
                return After::DestroyNow;
            }
            c->tls.setWriteBlocked(false);
            sent = r;
        } else {
            // SIGPIPE is ignored by the server; the flag keeps a closed peer
            // from ending any other process that runs this code.
            ssize_t r = send(c->fd, from, static_cast<size_t>(n), MSG_NOSIGNAL);
            if (r < 0) {
                logError(c->server, "problem sending data: %s\n", errnoText());
                return After::DestroyNow;
            }
            sent = static_cast<int32_t>(r);
        }
        if (handshake) {
            c->handshakeQueued -= sent;
        } else {
            c->bytesOut += sent;
            // A fresh connect's first bytes have gone: it has completed.
            if (c->phase == Phase::Connecting && sent > 0) enterConnected(c);
        }
        out->start += sent;
        c->lastActive = nowSeconds();
    }
    checkFinished(c);
    if (pipelinedRequestWaits(c)) return parseInput(c);
    return After::Keep;
}

bool writesAtOnce(const Connection* c) {
    if (c->tls || c->fd == -1 || hasResolverPipe(c)) return false;
    if (servingFromCache(c)) return false;
    // A bind's listener has no peer; its client's replies wait for writability.
    if ((c->flags & CF_SOCKS_BIND) && (!isServerSide(c) || bindListening(c))) return false;
    // An upstream handshake goes out through the write handler alone.
    if (c->phase == Phase::UpstreamHandshake) return false;
    // A fresh upstream connect shows its outcome as writability, an error or
    // a hang-up: that stays with the wait.
    bool freshConnect = (c->flags & CF_SERVER_SIDE) && c->bytesOut == 0 && c->totalOut == 0 && c->exchanges == 0;
    if (freshConnect) return false;
    // While a body is still arriving the queue goes out when the socket is
    // next found writable, after the reads of that pass, so that it leaves
    // in large sends; the last piece leaves at once, and so does a queue at
    // the flow-control mark, which stops the reading until it has gone.
    const Connection* s = c->partner;
    bool bodyArriving = !(c->flags & CF_SERVER_SIDE) && !responseDone(c) && s && inRelayMode(s);
    return !bodyArriving || pendingOutput(c) >= kFlowControlMark;
}

bool headArriving(const Connection* c) {
    const Connection* s = c->partner;
    return !(c->flags & CF_SERVER_SIDE) && s && (s->flags & CF_SERVER_SIDE) && !inRelayMode(s) && headLinesTaken(s);
}

bool stalledQueueShrinks(const Connection* c) {
    if (isServerSide(c) || outputDrained(c)) return false;
    const ByteBuffer& b = c->out;
    return b.data && b.capacity > 4 * int64_t{kRelayReadReserve} && b.end - b.start <= 2 * kRelayReadReserve;
}

void shrinkStalledQueue(Connection* c) {
    if (!stalledQueueShrinks(c) || c->lastActive >= nowSeconds()) return;
    shrinkQueue(&c->out, kRelayReadReserve);
}

int writeNow(Connection* c) {
    ByteBuffer* out = &c->out;
    if (!outputDrained(c)) {
        ssize_t r = send(c->fd, out->data + out->start, static_cast<size_t>(out->end - out->start),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) return 0;
        c->bytesOut += r;
        out->start += static_cast<int32_t>(r);
        c->lastActive = nowSeconds();
        checkFinished(c);
    }
    if (!outputDrained(c)) return 0;
    // The loop cannot destroy the record here: a refused request closes it.
    if (pipelinedRequestWaits(c) && parseInput(c) == After::DestroyNow) enterClosing(c);
    return outputDrained(c) ? 1 : 0;
}

int endOfBodyCheck(Connection* c) {
    if (!isServerSide(c) || !c->framer.done()) return 1;
    if (Connection* client = c->partner) {
        enterResponseDone(client);
        // A client still sending its body cannot start another request on
        // this connection: the rest of the body would be read as one.
        if (inRelayMode(client) && !holdsInput(client)) client->flags &= ~CF_KEEP_ALIVE;
    }
    endExchange(c, 0);
    return 0;
}

int trackChunks(Connection* c, const char* bytes, int32_t n) {
    if (c->framer.kind() != BodyKind::Chunked) return 1;
    return bodyPart(c, bytes, n) < 0 ? 0 : 1;
}

void trimSocks4UserId(Connection* c) {
    Connection* p = c->partner;
    if (c->socksStage != kSocks4UserIdRest || !p || bufferIsEmpty(&p->out)) return;
    ByteBuffer* out = &p->out;
    // An upstream handshake queued ahead of the client's bytes stays.
    int32_t keep = p->handshakeQueued;
    char* from = out->data + out->start + keep;
    int32_t n = out->end - out->start - keep;
    const char* nul = static_cast<const char*>(memchr(from, '\0', static_cast<size_t>(n)));
    int32_t cut = nul ? static_cast<int32_t>(nul - from) + 1 : n;
    if (keep == 0) {
        out->start += cut;
    } else {
        memmove(from, from + cut, static_cast<size_t>(n - cut));
        out->end -= cut;
        out->data[out->end] = '\0';
    }
    if (nul) c->socksStage = kSocksRequest;
}

}  // namespace marrowfen
