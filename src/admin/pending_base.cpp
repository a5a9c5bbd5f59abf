// Temporary stand-ins for functions of other subsystems that the internal
// commands call. Each answers "nothing to do" and goes once the real one lands.
#include "anon/peer_net.h"

__attribute__((weak)) int startRegistration(PeerNet&) { return 0; }
__attribute__((weak)) bool isPeerEligible(PeerNet&, const PeerEntry&) { return false; }
