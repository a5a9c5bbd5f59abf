#include "http/relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/error_log.h"
#include "admin/message_pages.h"
#include "admin/stats_record.h"
#include "anon/peer_net.h"
#include "anon/socks.h"
#include "base/byte_buffer.h"
#include "cache/cache_store.h"
#include "core/connection.h"
#include "core/server_state.h"
#include "core/startup.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/router.h"

namespace {

// A head that grows past this without ending is garbage (or an attack): the
// record is dropped before its buffer sizes come near their 32-bit limits.
constexpr int32_t kMaxHeadBytes = 1 << 20;

// Negative chunkSkip values: the last chunk has been seen and the trailer
// lines are passed over until the empty line that ends the body.
constexpr int32_t kTrailerLineStart = -1;
constexpr int32_t kTrailerInLine = -2;

// Far above any real chunk, far below where the counters could overflow.
constexpr int64_t kMaxChunkSize = INT64_C(1) << 56;

// What a receive gave besides a byte count.
constexpr int32_t kReadRetry = -2;   // TLS wants another try later
constexpr int32_t kReadFailed = -3;  // TLS failure, already logged

int32_t now() { return (int32_t)time(nullptr); }

bool isServerSide(const Connection* c) { return c->flags & CF_SERVER_SIDE; }

const char* urlText(const Connection* c) { return c->url ? c->url : ""; }

void logTlsError(Connection* c, const char* format, int result) {
    char text[256];
    ERR_error_string_n((unsigned long)SSL_get_error(c->tls, result), text, sizeof text);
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
    if (c->flags & CF_FROM_CACHE) return (int32_t)read(c->fd, into, (size_t)room);
    if (c->tls) {
        int n = SSL_read(c->tls, into, room);
        // The TLS layer may hold more decrypted bytes, which poll cannot see.
        if (n == room || SSL_pending(c->tls) > 0) c->flags |= CF_TLS_PENDING;
        if (n >= 0) return n;
        if (tlsShouldRetry(c)) return kReadRetry;
        logTlsError(c, "problem reading ssl data: %s\n", n);
        return kReadFailed;
    }
    ssize_t n = recv(c->fd, into, (size_t)room, 0);
    if (n < 0) logError(c->server, "problem reading: %i, %s\n", c->fd, errnoText());
    return (int32_t)n;
}

// Offers at least `reserve` bytes at the end of b; answers the room, all that
// is free below the terminator.
int32_t prepareRead(ByteBuffer* b, int32_t reserve) {
    // A drained queue is filled from its front again.
    if (b->data && b->start == b->end) b->start = b->end = 0;
    bufferReserve(b, reserve);
    return b->capacity - b->end - 1;
}

// Room for the next relay-mode read of c.
int32_t relayReserve(const Connection* c) {
    if (c->contentLength < 0 || (c->flags & CF_CHUNKED)) return kRelayReadReserve;
    int64_t left = (int64_t)c->contentLength - c->bodyBytes + 1;
    return (int32_t)std::clamp<int64_t>(left, kReadReserve, kRelayReadReserve);
}

void countReceived(Connection* c, int32_t n) {
    ServerState* server = c->server;
    if (c->flags & CF_FROM_CACHE) countBytes(server->statsCached, n);
    if (c->peerFlags & PF_FROM_PEER) countBytes(server->statsAnon, n);
    countBytes((c->flags & CF_SOCKS) ? server->statsNonWeb : server->statsTotal, n);
}

// The second reply of a SOCKS bind: the listening socket accepted its one
// connection, which now carries the exchange.
int acceptSocksBind(Connection* c) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = accept(c->fd, (sockaddr*)&from, &length);
    if (fd < 0) {
        logError(c->server, "problem accepting socks bind: %s\n", errnoText());
        return 0;
    }
    close(c->fd);
    setNonBlocking(fd, 1);
    c->fd = fd;
    unsigned char reply[10];
    const unsigned char* addr = (const unsigned char*)&from.sin_addr.s_addr;
    const unsigned char* port = (const unsigned char*)&from.sin_port;
    Connection* client = c->partner;
    if (client) {
        if ((c->flags | client->flags) & CF_SOCKS4) {
            const unsigned char v4[8] = {0, 90, port[0], port[1], addr[0], addr[1], addr[2], addr[3]};
            memcpy(reply, v4, sizeof v4);
            queueOutput(client, (const char*)reply, sizeof v4);
        } else {
            const unsigned char v5[10] = {5, 0, 0, 1, addr[0], addr[1], addr[2], addr[3], port[0], port[1]};
            memcpy(reply, v5, sizeof v5);
            queueOutput(client, (const char*)reply, sizeof v5);
        }
    }
    c->flags |= CF_BIND_ACCEPTED;
    return 1;
}

bool startsSocks(const Connection* c) {
    if (c->flags & CF_SOCKS) return true;
    if (c->headerLines != 0 || bufferIsEmpty(&c->in)) return false;
    unsigned char first = (unsigned char)c->in.data[c->in.start];
    return first == kSocks4Version || first == kSocks5Version || first == kPeerRelayPrefix;
}

int handleSocksHead(Connection* c) {
    c->flags |= CF_SOCKS | CF_NO_READ | CF_NO_WRITE;
    while (!inRelayMode(c) && !bufferIsEmpty(&c->in)) {
        ByteBuffer before = c->in;
        int answer = handleSocksInput(c);
        if (answer == SOCKS_CLOSE) return 0;
        if (answer == SOCKS_MORE) return 1;
        // A handler that consumed nothing would spin the whole server here.
        if (c->in.data == before.data && c->in.start == before.start && c->in.end == before.end) return 1;
    }
    return 1;
}

// Trailer lines after the last chunk, up to the empty line that ends the body.
void passTrailer(Connection* c, const char* p, const char* end) {
    for (; p < end; p++) {
        if (*p == '\n') {
            if (c->chunkSkip == kTrailerLineStart) {
                c->contentLength -= 1;
                c->chunkSkip = 0;
                c->flags &= ~CF_CHUNKED;
                return;
            }
            c->chunkSkip = kTrailerLineStart;
        } else if (*p != '\r') {
            c->chunkSkip = kTrailerInLine;
        }
    }
}

// The end of a head that headComplete let go on: the empty line is forwarded
// with what followed it, and the record relays from now on. Answers 0 when
// the record must be destroyed.
int finishHead(Connection* c, bool carriageReturn) {
    c->headerLines = -1;
    ByteBuffer* in = &c->in;
    Connection* p = c->partner;
    if (!p) {
        if (in->data) in->start = in->end = 0;
        return 1;
    }
    bool directTunnel = isServerSide(p) && (p->flags & CF_TUNNEL) && !(p->peerFlags & (PF_VIA_PEER | PF_VIA_UPSTREAM));
    if (!directTunnel) {
        queueOutput(p, carriageReturn ? "\r\n" : "\n", carriageReturn ? 2 : 1);
        if (isServerSide(c) && (c->peerFlags & PF_PEER_PAGE)) appendBaseHref(p);
    }
    int32_t rest = in->data ? in->end - in->start : 0;
    if (rest > 0) {
        const char* body = in->data + in->start;
        queueOutput(p, body, rest);
        c->bodyBytes += rest;
        if (!trackChunks(c, body, rest)) return 0;
    }
    if (in->data) in->start = in->end = 0;
    if (c->flags & CF_CACHE_WRITE) writeCacheBuffer(c, &p->out);
    endOfBodyCheck(c);
    return 1;
}

// Hands the complete lines of a head to the parsers; answers 0 when the
// record must be destroyed.
int handleHeadLines(Connection* c) {
    while (!inRelayMode(c)) {
        ByteBuffer* in = &c->in;
        if (bufferIsEmpty(in)) return 1;
        char* line = in->data + in->start;
        char* lf = (char*)memchr(line, '\n', (size_t)(in->end - in->start));
        if (!lf) return 1;
        // The line is handed over in place, its line feed replaced by the end
        // of the text; the parsers do not touch this buffer.
        *lf = '\0';
        int32_t length = (int32_t)(lf - line);
        in->start += length + 1;
        if (length == 0 || line[0] == '\r') {
            bool carriageReturn = length > 0;
            if (isServerSide(c) && isInterimResponse(c)) {
                // An interim answer (100 Continue): relay its head and read the
                // real response head that follows on the same connection.
                if (c->partner) queueOutput(c->partner, carriageReturn ? "\r\n" : "\n", carriageReturn ? 2 : 1);
                c->headerLines = 0;
                c->status = 0;
                continue;
            }
            if (!headComplete(c)) return 1;
            if (!finishHead(c, carriageReturn)) return 0;
            continue;
        }
        int ok = isServerSide(c) ? handleResponseLine(c, line) : handleRequestLine(c, line);
        if (!ok) return 0;
        c->headerLines++;
    }
    return 1;
}

}  // namespace

int readHandler(Connection* c) {
    c->lastActive = now();
    if (isServerSide(c) && (c->flags & CF_SOCKS_BIND) && !(c->flags & CF_BIND_ACCEPTED)) return acceptSocksBind(c);
    bool relay = inRelayMode(c);
    Connection* p = c->partner;
    if (relay && !p) return 0;

    // Relay mode reads straight into the partner's queue; what would go to a
    // partner that serves a cache file is read and dropped.
    bool drop = relay && (p->flags & CF_FROM_CACHE);
    ByteBuffer* target = relay && !drop ? &p->out : &c->in;
    int32_t room = prepareRead(target, relay ? relayReserve(c) : kReadReserve);
    char* into = target->data + target->end;
    int32_t n = receive(c, into, room);
    if (n == kReadRetry) return 1;
    if (n == kReadFailed) return 0;
    if (n <= 0) {
        if (isServerSide(c) && c->bytesOut == 0 && !outputDrained(c)) return tryNextCandidate(c) == -1 ? 0 : 1;
        return 0;
    }
    into[n] = '\0';
    if (isServerSide(c)) {
        if (c->bytesIn == 0) notePeerSuccess(c);
        countReceived(c, n);
        if (c->flags & CF_CACHE_WRITE) writeCacheBytes(c, target, target->end, n);
    }
    target->end += n;
    c->bytesIn += n;

    if (relay) {
        if (drop) {
            target->start = target->end = 0;
            return 1;
        }
        c->bodyBytes += n;
        if (!trackChunks(c, into, n)) return 0;
        trimSocks4UserId(c);
        endOfBodyCheck(c);
        return 1;
    }
    if (c->bytesIn > kMaxHeadBytes) {
        logError(c->server, "head too long: aborting: %s\n", urlText(c));
        return 0;
    }
    if (!isServerSide(c) && startsSocks(c)) return handleSocksHead(c);
    return handleHeadLines(c);
}

int writeHandler(Connection* c) {
    if (!outputDrained(c)) {
        ByteBuffer* out = &c->out;
        const char* from = out->data + out->start;
        int32_t n = out->end - out->start;
        int32_t sent;
        if (c->tls) {
            // A retried write finds the queue grown and perhaps moved; a
            // large queue goes out record by record.
            SSL_set_mode(c->tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
            int r = SSL_write(c->tls, from, n);
            if (r < 0) {
                if (tlsShouldRetry(c)) {
                    c->flags |= CF_TLS_WRITE_BLOCKED;
                    return 1;
                }
                logTlsError(c, "problem sending ssl data: %s\n", r);
                return 0;
            }
            c->flags &= ~CF_TLS_WRITE_BLOCKED;
            sent = r;
        } else {
            // SIGPIPE is ignored by the server; the flag keeps a closed peer
            // from ending any other process that runs this code.
            ssize_t r = send(c->fd, from, (size_t)n, MSG_NOSIGNAL);
            if (r < 0) {
                logError(c->server, "problem sending data: %s\n", errnoText());
                return 0;
            }
            sent = (int32_t)r;
        }
        c->bytesOut += sent;
        out->start += sent;
        c->lastActive = now();
    }
    checkFinished(c);
    return 1;
}

int writeNow(Connection* c) {
    ByteBuffer* out = &c->out;
    if (!outputDrained(c)) {
        ssize_t r = send(c->fd, out->data + out->start, (size_t)(out->end - out->start), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) return 0;
        c->bytesOut += r;
        out->start += (int32_t)r;
        c->lastActive = now();
        checkFinished(c);
    }
    return outputDrained(c) ? 1 : 0;
}

int endOfBodyCheck(Connection* c) {
    if (!isServerSide(c) || c->contentLength < 0 || c->bodyBytes < c->contentLength) return 1;
    if (c->partner) c->partner->flags |= CF_RESPONSE_DONE;
    endExchange(c, 0);
    return 0;
}

int trackChunks(Connection* c, const char* bytes, int32_t n) {
    if (!(c->flags & CF_CHUNKED)) return 1;
    c->contentLength += n;
    const char* end = bytes + n;
    if (c->chunkSkip < 0) {
        passTrailer(c, bytes, end);
        return 1;
    }
    const char* q = bytes;
    int64_t skip = c->chunkSkip;  // bytes from q to the next size line
    for (;;) {
        if (skip >= end - q) {
            c->chunkSkip = skip - (end - q);
            return 1;
        }
        q += skip;
        const char* lf = (const char*)memchr(q, '\n', (size_t)(end - q));
        const char* stop = lf ? lf : end;
        ByteBuffer* line = &c->chunkLine;
        int32_t held = line->data ? line->end - line->start : 0;
        if (held + (stop - q) > kMaxChunkLine) {
            logError(c->server, "chunk num too long: aborting: %s\nchunknum:%.*s\n", urlText(c), (int)(end - q), q);
            return 0;
        }
        bufferAppend(line, q, (int32_t)(stop - q));
        if (!lf) {
            c->chunkSkip = 0;
            return 1;
        }
        const char* text = line->data ? line->data + line->start : "";
        errno = 0;
        long long size = strtoll(text, nullptr, 16);
        if (errno == ERANGE || size < 0 || size > kMaxChunkSize) {
            logError(c->server, "bad chunk size: aborting: %s\nchunknum:%s\n", urlText(c), text);
            return 0;
        }
        if (line->data) line->start = line->end = 0;
        if (size == 0) {
            c->chunkSkip = kTrailerLineStart;
            passTrailer(c, lf + 1, end);
            return 1;
        }
        // The line feed, the chunk's data and the CR LF behind it.
        q = lf;
        skip = 3 + size;
    }
}

void trimSocks4UserId(Connection* c) {
    Connection* p = c->partner;
    if (!(c->flags & CF_SOCKS4_USERID) || !p || bufferIsEmpty(&p->out)) return;
    ByteBuffer* out = &p->out;
    const char* from = out->data + out->start;
    const char* nul = (const char*)memchr(from, '\0', (size_t)(out->end - out->start));
    if (!nul) {
        out->start = out->end;
        return;
    }
    out->start += (int32_t)(nul - from) + 1;
    c->flags &= ~CF_SOCKS4_USERID;
}
