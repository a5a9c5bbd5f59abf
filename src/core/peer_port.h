#pragma once

namespace marrowfen {

struct ServerState;

enum class PeerPort {
    Off,      // the peer network is off
    Ready,    // the peer listener is open and the TLS context made
    Stopped,  // a stop came while the port was awaited
    Lost,     // the port stayed taken: the server ends
};

// With the peer network on, opens the peer port once (waiting for it when
// it is busy) and makes the TLS context its clients are accepted with.
PeerPort preparePeerPort(ServerState& server);

}  // namespace marrowfen
