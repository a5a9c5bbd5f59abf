// The home base's answer to a registration: header block, then the member
// list; an accepted list is installed and the choice of peers runs over it.
#include "anon/peer_net.h"
#include "fuzz/harness.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState* server = fuzz::newServer();
    PeerNet& net = server->peerNet;
    net.anonProxy = 1;
    if (acceptHomeBaseAnswer(net, data, static_cast<int32_t>(size), 1700000000) && net.pendingPeers) {
        unsigned char* list = net.pendingPeers;
        int32_t length = net.pendingLength;
        net.pendingPeers = nullptr;
        installPeerList(net, list, length);
        free(list);
        peerFreshnessLimit(net);
        for (int i = 0; i < net.peerCount; i++) isPeerEligible(net, net.peers[i]);
    }
    fuzz::releaseServer(server);
    return 0;
}

}  // namespace marrowfen
