#include "http/body_splice.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "base/byte_buffer.h"
#include "base/helpers.h"
#include "http/relay.h"
#include "http1/body_framer.h"
#include "records/connection.h"

namespace marrowfen {

namespace {

// One pipe for the whole loop: every splice leaves it empty before it
// returns, so no record owns bytes in it.
struct SplicePipe {
    int read = -1;
    int write = -1;
    bool failed = false;
};

SplicePipe splicePipe;

// A forked worker must not share its parent's pipe with it.
void forgetPipeInChild() {
    if (splicePipe.read != -1) close(splicePipe.read);
    if (splicePipe.write != -1) close(splicePipe.write);
    splicePipe = SplicePipe{};
}

bool openPipe() {
    if (splicePipe.read != -1) return true;
    if (splicePipe.failed) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        splicePipe.failed = true;
        return false;
    }
    static const bool kAtFork = pthread_atfork(nullptr, nullptr, forgetPipeInChild) == 0;
    (void)kAtFork;
    // Room for one large read; the default 64 KB would split it.
    fcntl(fds[1], F_SETPIPE_SZ, kRelayReadMax);
    splicePipe.read = fds[0];
    splicePipe.write = fds[1];
    return true;
}

// Bytes the client's socket did not take go to its queue, where the usual
// writes send them (or meet the socket's failure as they would have).
bool queueFromPipe(Connection* p, int64_t left) {
    while (left > 0) {
        int32_t want = static_cast<int32_t>(std::min<int64_t>(left, kRelayReadMax));
        bufferReserve(&p->out, want + 1);
        ssize_t n = read(splicePipe.read, p->out.data + p->out.end, static_cast<size_t>(want));
        if (n <= 0) return false;
        p->out.end += static_cast<int32_t>(n);
        p->out.data[p->out.end] = '\0';
        left -= n;
    }
    return true;
}

}  // namespace

bool splicesBody(const Connection* s) {
    const Connection* p = s->partner;
    if (!p || !(s->flags & CF_SERVER_SIDE) || s->phase != Phase::Relaying || isClosing(p)) return false;
    if (s->tls || p->tls || s->fd < 0 || p->fd < 0) return false;
    if (s->flags & (CF_CACHE_WRITE | CF_SOCKS | CF_TUNNEL)) return false;
    // Chunks are followed here. A body that ends with the connection is large
    // once that much has passed.
    if (s->framer.kind() == BodyKind::UntilClose) return s->framer.bodyBytes() >= kSpliceMinBody;
    return s->framer.kind() == BodyKind::Length && s->framer.bytesLeft() > kSpliceMinBody;
}

int64_t spliceBody(Connection* s, int64_t most) {
    if (!openPipe()) return kSpliceNone;
    // A body of known length stops short of its end: its last bytes take the
    // usual read, which sees any excess and ends the exchange.
    if (s->framer.kind() == BodyKind::Length) most = std::min(most, s->framer.bytesLeft() - 1);
    if (most <= 0) return kSpliceNone;
    ssize_t in =
        splice(s->fd, nullptr, splicePipe.write, nullptr, static_cast<size_t>(most), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kSpliceNone;
        return -1;
    }
    if (in == 0) return 0;
    Connection* p = s->partner;
    int64_t left = in;
    while (left > 0) {
        // splice takes no MSG_NOSIGNAL: a client that reset raises SIGPIPE,
        // which the daemon's handler ignores (core/main.cpp); this sees EPIPE.
        ssize_t out = splice(splicePipe.read, nullptr, p->fd, nullptr, static_cast<size_t>(left),
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (out <= 0) break;
        left -= out;
        p->bytesOut += out;
    }
    if (left < in) p->lastActive = nowSeconds();
    if (left > 0 && !queueFromPipe(p, left)) {
        // Bytes that cannot be taken back would go to the next body: the
        // road closes for good, and this body is cut off rather than wrong.
        forgetPipeInChild();
        splicePipe.failed = true;
        errno = EIO;
        return -1;
    }
    return in;
}

}  // namespace marrowfen
