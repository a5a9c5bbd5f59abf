#pragma once
#include <cstdint>

#include "base/ip_address.h"

namespace marrowfen {

struct Connection;
struct ServerState;

// One running name lookup. Made by startResolve, freed by its worker.
// connection is read and cleared only under the resolver lock (resolver.cpp),
// which outlives every record; the worker touches server only while
// connection is set.
struct ResolverJob {
    Connection* connection;  // null once the record gave the lookup up
    ServerState* server;
    char* host;               // owned copy
    int32_t wakeFd;           // the worker's own copy of the pipe's write end
    IpAddress localhostAddr;  // copied from server
    int32_t family;           // AF_UNSPEC, or AF_INET for a client that can take IPv4 only
    int32_t detached;         // given up while running: counted in the detached workers
};

}  // namespace marrowfen
