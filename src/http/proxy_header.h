#pragma once

namespace marrowfen {

struct Connection;

// The start of a client's bytes and the PROXY header of a balancer: from a
// balancer listed in proxyProtocolFrom the header is read and its source
// becomes the client's address; from anyone else a header is refused.
// Answers 1 when the head may be parsed, 0 while more bytes are needed, and
// -1 (after a log line) when the client must be closed.
int takeProxyHeader(Connection* c);

}  // namespace marrowfen
