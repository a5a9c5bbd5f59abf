#include "records/connection.h"

#include <unistd.h>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "records/server_state.h"

namespace marrowfen {

LoopHooks loopHooks;

TimeMs nowMs() {
    int64_t ms = Clock::wallMs();
    return TimeMs{static_cast<int32_t>(ms / 1000), static_cast<uint16_t>(ms % 1000)};
}

int32_t elapsedMs(TimeMs later, TimeMs earlier) {
    return (later.sec - earlier.sec) * 1000 + (static_cast<int32_t>(later.ms) - static_cast<int32_t>(earlier.ms));
}

int32_t pendingOutput(const Connection* c) {
    if (!c->out.data) return 0;
    return c->out.end - c->out.start;
}

bool outputDrained(const Connection* c) { return pendingOutput(c) <= 0; }

bool inRelayMode(const Connection* c) { return c->headRead; }

bool headLinesTaken(const Connection* c) {
    return c->requestHead.progress.started || c->responseHead.progress.started || c->socksStage != 0;
}

Connection* newConnection(ServerState& server, Connection* partner) {
    // Value-initialised: every plain field starts at zero.
    Connection* c = new Connection{};
    if (partner) {
        partner->partner = c;
        c->partner = partner;
        if (!(partner->flags & CF_SERVER_SIDE)) c->flags |= CF_SERVER_SIDE;
        c->remoteAddr = partner->remoteAddr;
        c->remotePort = partner->remotePort;
    }
    c->next = server.connections;
    if (server.connections) server.connections->prev = c;
    server.connections = c;
    server.connectionCount++;

    c->startTime = nowMs();
    c->lastActive = c->startTime.sec;
    c->server = &server;
    c->fd = -1;
    pthread_mutex_init(&c->lock, nullptr);
    return c;
}

void queueOutput(Connection* c, const char* bytes, int32_t length) {
    // While a cache file answers, what would go to the origin is not needed.
    if (servingFromCache(c)) return;
    if (length <= 0) return;
    bufferAppend(&c->out, bytes, length);
}

void queueText(Connection* c, const char* text) { queueOutput(c, text, static_cast<int32_t>(strlen(text))); }

void queueText(Connection* c, const std::string& text) {
    queueOutput(c, text.data(), static_cast<int32_t>(text.size()));
}

int closeStoredFile(Connection* c) {
    if (c->storedFile) unwatchDescriptor(c, c->storedFile.get());
    return c->storedFile.reset();
}

void closeResolverPipe(Connection* c) {
    if (c->resolverPipeRead) unwatchDescriptor(c, c->resolverPipeRead.get());
    c->resolverPipeRead.reset();
    c->resolverPipeWrite.reset();
}

}  // namespace marrowfen
