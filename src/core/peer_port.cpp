#include "core/peer_port.h"

#include "core/event_loop.h"
#include "core/signals.h"
#include "records/server_state.h"
#include "tls/tls_context.h"

namespace marrowfen {

PeerPort preparePeerPort(ServerState& server) {
    if (server.peerNet.anonProxy == 0) return PeerPort::Off;
    if (server.peerListenFd == -1) {
        // Switched on after the start, each worker binds a socket of its own.
        server.peerListenFd = openListener(server, server.peerNet.anonPort, nullptr, nullptr,
                                           server.workerNumber ? LISTEN_REUSE_PORT : 0);
        if (server.peerListenFd == -1) return stopRequested() ? PeerPort::Stopped : PeerPort::Lost;
    }
    if (!server.tlsContext) server.tlsContext = createTlsContext(server);
    return PeerPort::Ready;
}

}  // namespace marrowfen
