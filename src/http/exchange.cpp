#include "http/exchange.h"

#include <unistd.h>
#include <cstdlib>

#include "access/user_auth.h"
#include "admin/error_log.h"
#include "base/helpers.h"
#include "base/number_text.h"
#include "cache/cache_store.h"
#include "http/access_log_line.h"
#include "net/resolver.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

static void freeText(char** text) {
    free(*text);
    *text = nullptr;
}

// A record the login command's answer could still find leaves its waiters
// with the exchange: a closing one may have been waiting.
static void forgetLoginWait(Connection* c) {
    if (c->phase == Phase::WaitingForLogin || isClosing(c)) forgetLoginWaiter(*c->server, c);
}

void endExchange(Connection* c, int final) {
    forgetLoginWait(c);
    if (c->url) writeAccessLogLine(c);
    finishCacheWrite(c);

    if (servingFromCache(c)) {
        if (c->fd == -1 && !final) {
            // The line is written; the destroy that follows must not write it again.
            freeText(&c->url);
            enterClosing(c);
            return;
        }
        int file = upstreamOf(c)->storedFile.get();
        if (closeStoredFile(c) != 0) logError(c->server, "Couldn't close cache file fd:%i, %s\n", file, errnoText());
        leaveServingFromCache(c);
    }

    // Detach from a running lookup before its pipe goes, so that a worker can
    // never write into a descriptor number that has been reused.
    detachResolve(c);
    closeResolverPipe(c);

    freeText(&c->url);
    // A connection whose upstream handshake never finished carries nothing more.
    if (c->phase == Phase::UpstreamHandshake) {
        upstreamOf(c)->connectedAddr = IpAddress{};
        upstreamOf(c)->connectedPort = 0;
    }
    // A client's unread input is its next request, sent before this
    // exchange ended (pipelining).
    if ((c->flags & CF_SERVER_SIDE) || final || bufferIsEmpty(&c->in)) bufferFree(&c->in);
    if (!isUpstreamSide(c)) clientOf(c)->headStarted = bufferIsEmpty(&c->in) ? 0 : nowSeconds();
    bufferFree(&c->out);
    bufferFree(&c->forwardHeaders);

    c->exchanges++;
    c->totalIn += c->bytesIn;
    c->totalOut += c->bytesOut;
    if (isUpstreamSide(c)) upstreamOf(c)->cacheWrite.sharing = 0;
    if (isUpstreamSide(c)) {
        UpstreamConnection* u = upstreamOf(c);
        free(u->candidates);
        u->candidates = nullptr;
        u->candidateCount = u->nextCandidate = 0;
    }
    resetExchange(*c);
    enterNextExchange(c);
}

int checkFinished(Connection* c) {
    if (c->flags & CF_SERVER_SIDE) {
        if (c->partner) return 1;
    } else {
        bool waitingForResponse = c->partner && !responseDone(c);
        if (waitingForResponse || !outputDrained(c)) return 1;
    }
    if (c->flags & CF_KEEP_ALIVE) {
        endExchange(c, 0);
    } else {
        enterClosing(c);
    }
    return 0;
}

void closeOrRecycle(ServerState&, Connection* c) {
    if (!(c->flags & CF_SERVER_SIDE) && !c->partner && (c->flags & CF_KEEP_ALIVE)) {
        endExchange(c, 0);
        return;
    }
    destroyConnection(c);
}

void destroyConnection(Connection* c) {
    forgetConnection(c);
    ServerState* server = c->server;
    forgetLoginWait(c);
    if (server->walkNext == c) server->walkNext = c->next;
    if (c->prev)
        c->prev->next = c->next;
    else
        server->connections = c->next;
    if (c->next) c->next->prev = c->prev;
    c->next = c->prev = nullptr;

    if (Connection* p = c->partner) {
        p->partner = nullptr;
        c->partner = nullptr;
        // Only an announced body that came whole lets the client keep its connection.
        bool bodyIncomplete = !c->framer.done() || c->framer.bodyBytes() == 0;
        if ((c->flags & CF_SERVER_SIDE) && bodyIncomplete) p->flags &= ~CF_KEEP_ALIVE;
        checkFinished(p);
    }
    if (server->shutdownRequester == c) server->shutdownRequester = nullptr;

    // The TLS layer goes with the record (TlsLink), its socket here; a
    // lookup's pipe and a cache file go with its exchange.
    if (c->fd != -1) {
        if (close(c->fd) != 0)
            logError(server, "Couldn't close socket:%s:%i(sock:%i), %s\n", ipHostText(c->remoteAddr).c_str(),
                     c->remotePort, c->fd, errnoText());
        c->fd = -1;
    }

    endExchange(c, 1);

    server->connectionCount--;
    delete c;
}

}  // namespace marrowfen
