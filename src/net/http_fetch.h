#pragma once
#include <openssl/ssl.h>
#include <cstdint>
#include <memory>

#include "base/byte_buffer.h"
#include "net/url_parts.h"

namespace marrowfen {

struct ServerState;

struct SslFree {
    void operator()(SSL* tls) const { SSL_free(tls); }  // and the BIO it was given
};
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

// One blocking HTTP/1.0 GET, over TLS for https URLs. Used off the event-loop
// thread (peer registration), so every call may block.
struct HttpFetch {
    int32_t fd;  // -1 when there is no socket
    UrlParts url;
    ByteBuffer response;  // after completeHttpGet, start is the first body byte
    ByteBuffer request;   // start counts the bytes sent
    ServerState* server;
    UniqueSsl tls;  // set for https; owns the socket BIO once it has it
};

// Resets fetch, connects to the URL's host and queues the request.
// Answers 1, or 0 after logging why.
int startHttpGet(HttpFetch* fetch, ServerState& server, const char* url);
// One send of the unsent request bytes: the count, 0 when none are left, -1.
int sendHttpRequest(HttpFetch* fetch);
// One read into response: the count, 0 at end of stream, -1 on error.
int receiveHttpResponse(HttpFetch* fetch);
// Sends the request, reads until the server closes and locates the body.
// Answers 1 for status 200, else 0 after logging the status line.
int completeHttpGet(HttpFetch* fetch);
// Shuts TLS down and closes the socket; safe on a partly built record.
void closeHttpConnection(HttpFetch* fetch);
// closeHttpConnection, then releases the URL parts and both buffers.
void closeHttpFetch(HttpFetch* fetch);

}  // namespace marrowfen
