#pragma once
// Upstream proxies: an "Other Proxy" rule sends the requests it matches
// through the proxy its argument names ("host:port"); a "No Proxy" rule
// keeps them direct. The first rule of the two kinds that applies decides.
#include <cstdint>
#include <string>

struct Connection;
struct ServerState;

enum UpstreamKind : int32_t {
    UPSTREAM_NONE = 0,
    UPSTREAM_HTTP = 1,    // "host:port": absolute-form requests, CONNECT for tunnels
    UPSTREAM_SOCKS5 = 2,  // "socks5://host:port"
};

struct UpstreamProxy {
    int32_t kind;
    std::string host;
    uint16_t port;   // host byte order
};

// The upstream an "Other Proxy" argument names; kind UPSTREAM_NONE when the
// argument is neither form.
UpstreamProxy parseUpstreamProxy(const char* argument);

// After a configuration read: every "Other Proxy" rule whose argument cannot
// be used is reported and made a rule that never applies.
void validateUpstreamRules(ServerState& server);

// Routing of client c's request whose server side is s (not through a
// peer): with an "Other Proxy" rule deciding, s names the upstream
// (upstreamHost, targetPort, PF_VIA_UPSTREAM) and the answer is true.
bool chooseUpstream(Connection* c, Connection* s);
