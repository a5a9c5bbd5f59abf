#pragma once
// Upstream proxies: an "Other Proxy" rule sends the requests it matches
// through the proxy its argument names ("host:port" or "socks5://host:port");
// a "No Proxy" rule keeps them direct. The first rule of the two kinds that
// applies decides.
#include <cstdint>

#include <string>
#include "http/after.h"

#include "access/upstream_rule.h"

namespace marrowfen {

struct Connection;
struct ServerState;

// Routing of client c's request whose server side is s (not through a
// peer): with an "Other Proxy" rule deciding, s names the upstream
// (upstreamHost, targetPort, PF_VIA_UPSTREAM, PF_VIA_SOCKS5 for a SOCKS 5
// one) and the answer is true.
bool chooseUpstream(Connection* c, Connection* s);

// The upstream's address when it is dotted or was looked up less than a
// minute ago: stored in s->targetAddr, and the answer is true.
bool knownUpstreamAddress(Connection* s);

// A fresh connection of s to its upstream (after the connect was started):
// the handshake it needs goes ahead of everything queued on s, which waits
// for the upstream's confirmation. Nothing happens for any other connection.
// Answers whether a handshake was queued (enterConnecting).
bool beginUpstreamHandshake(Connection* s);

// Whether s's open connection can carry its next request: through a SOCKS 5
// upstream only a confirmed one to the same origin.
bool upstreamReusable(const Connection* s);

// Reads of s while its handshake runs. On the confirmation a tunnel or SOCKS
// client hears of the connect; on a failure the client gets what a failed
// direct connect gets, and the answer is DestroyNow.
After readUpstreamHandshake(Connection* s);

// Answers of readSocks5Reply.
enum Socks5ReplyAnswer : int {
    SOCKS5_REPLY_BAD = -1,  // not a SOCKS 5 reply
    SOCKS5_REPLY_MORE = 0,  // incomplete: wait for more bytes
    SOCKS5_REPLY_DONE = 1,
};

// A SOCKS 5 server's reply to a connect request.
struct Socks5Reply {
    unsigned char code = 0;  // 0 succeeded, else the failure the server names
    int32_t length = 0;      // bytes the reply takes, bound address and port included
};

// Reads the reply from p[0, n).
int readSocks5Reply(const unsigned char* p, int32_t n, Socks5Reply* reply);
// The meaning of a reply code, for the error log.
const char* socks5ReplyText(unsigned char code);

}  // namespace marrowfen
