#pragma once
// The argument of an "Other Proxy" rule: "host:port" for an HTTP upstream,
// "socks5://host:port" for a SOCKS 5 one. Checked when the rules are read;
// routing by it is http/upstream_proxy's.
#include <cstdint>
#include <string>

namespace marrowfen {

struct ServerState;

enum UpstreamKind : int32_t {
    UPSTREAM_NONE = 0,
    UPSTREAM_HTTP = 1,    // "host:port": absolute-form requests, CONNECT for tunnels
    UPSTREAM_SOCKS5 = 2,  // "socks5://host:port"
};

struct UpstreamProxy {
    int32_t kind;
    std::string host;
    uint16_t port;  // host byte order
};

// The upstream an "Other Proxy" argument names; kind UPSTREAM_NONE when the
// argument is neither form.
UpstreamProxy parseUpstreamProxy(const char* argument);

// After a configuration read: every "Other Proxy" rule whose argument cannot
// be used is reported and made a rule that never applies.
void validateUpstreamRules(ServerState& server);

}  // namespace marrowfen
