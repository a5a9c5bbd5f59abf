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
    // The millisecond part may be negative: from 11 s 990 ms to 12 s 5 ms gives 1000 - 985 = 15.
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

namespace {

template <typename Side>
Side* linkConnection(ServerState& server, Side* c, Connection* partner) {
    if (partner) {
        partner->partner = c;
        c->partner = partner;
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
    return c;
}

}  // namespace

UpstreamConnection* newUpstreamConnection(ServerState& server, Connection* client) {
    auto* s = linkConnection(server, new UpstreamConnection(), client);
    s->flags |= CF_SERVER_SIDE;
    return s;
}

Connection* newConnection(ServerState& server, Connection* partner) {
    if (partner && !isUpstreamSide(partner)) return newUpstreamConnection(server, partner);
    return linkConnection(server, new ClientConnection(), partner);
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
    if (!hasStoredFile(c)) return 0;
    UniqueFd& file = upstreamOf(c)->storedFile;
    unwatchDescriptor(c, file.get());
    return file.reset();
}

void closeResolverPipe(Connection* c) {
    if (!isUpstreamSide(c)) return;
    UpstreamConnection* s = upstreamOf(c);
    if (s->resolverPipeRead) unwatchDescriptor(c, s->resolverPipeRead.get());
    s->resolverPipeRead.reset();
    s->resolverPipeWrite.reset();
}

}  // namespace marrowfen
