// Temporary stand-ins for functions of other subsystems that parsing and
// routing call. Each answers "nothing to do" and is removed as soon as the
// real one lands.
#include <cstdint>

#include "anon/peer_net.h"
#include "anon/socks.h"

__attribute__((weak)) bool isOwnKey(PeerNet&, uint32_t) { return false; }
__attribute__((weak)) int choosePeers(Connection*) { return PEERS_NONE; }
__attribute__((weak)) PeerEntry* currentPeerEntry(Connection*) { return nullptr; }
__attribute__((weak)) void appendAnonAuthHeader(Connection*) {}
__attribute__((weak)) void patchAnonAuthHeader(Connection*) {}
__attribute__((weak)) void notePeerFailure(Connection*) {}
__attribute__((weak)) void notePeerSuccess(Connection*) {}
__attribute__((weak)) void sendSocksSuccess(Connection*) {}
