// Weak stand-ins for functions of other subsystems not yet on main; each
// does nothing and goes as soon as the real one lands.
#include "anon/peer_net.h"

__attribute__((weak)) void initPeerNet(PeerNet&, ServerState&) {}
__attribute__((weak)) void loadPeerKeys(PeerNet&) {}
__attribute__((weak)) void peerNetTick(PeerNet&, int32_t) {}
__attribute__((weak)) void freePeerNet(PeerNet&) {}
