#pragma once

namespace marrowfen {

struct ServerState;

// The server as a master and server.workers worker processes, each with a
// loop of its own on a socket of its own bound to the same port. The master
// holds the sockets, the pid file, server.info, the cache cleaner, the peer
// network's registration and the rotation of the access log; it restarts a
// worker that dies. 1 after an orderly stop, 0 when it could not start.
int runWorkers(ServerState& server);

// Each pass of a worker's loop: its counters of the moment into its set,
// and a stop asked of it (/shutdown) passed on to the master.
void workerPass(ServerState& server);

}  // namespace marrowfen
