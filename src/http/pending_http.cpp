// Temporary stand-ins for functions of other subsystems that parsing and
// routing call. Each answers "nothing to do" and is removed as soon as the
// real one lands.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "anon/peer_net.h"
#include "anon/socks.h"
#include "base/byte_buffer.h"
#include "cache/cache_store.h"
#include "core/connection.h"
#include "net/resolver.h"

__attribute__((weak)) bool isOwnKey(PeerNet&, uint32_t) { return false; }
__attribute__((weak)) int choosePeers(Connection*) { return PEERS_NONE; }
__attribute__((weak)) PeerEntry* currentPeerEntry(Connection*) { return nullptr; }
__attribute__((weak)) void appendAnonAuthHeader(Connection*) {}
__attribute__((weak)) void patchAnonAuthHeader(Connection*) {}
__attribute__((weak)) void notePeerFailure(Connection*) {}
__attribute__((weak)) void notePeerSuccess(Connection*) {}
__attribute__((weak)) void sendSocksSuccess(Connection*) {}

__attribute__((weak)) FILE* openCacheEntry(Connection*) { return nullptr; }
__attribute__((weak)) int serveFromCache(Connection*) { return 0; }
// With nothing cached the client's own line is forwarded unchanged.
__attribute__((weak)) int addRevalidationHeader(Connection* client, const char* headerLine) {
    if (headerLine != nullptr && client->partner != nullptr) {
        bufferAppend(&client->partner->forwardHeaders, headerLine, static_cast<int32_t>(strlen(headerLine)));
        bufferAppend(&client->partner->forwardHeaders, "\n", 1);
    }
    return 1;
}

__attribute__((weak)) int startResolve(Connection*) { return 1; }
