// Response heads, body framing and chunk sizes as an origin sends them, for a
// GET whose answer may be cached, through the server's own handlers (the
// cache copy, the relay). The first byte chooses the request kind;
// fuzz_response drives the head parser alone.
#include <unistd.h>

#include "base/must_alloc.h"
#include "fuzz/harness.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    ServerState* server = fuzz::newServer();
    int ends[2];
    Connection* client = fuzz::newClient(*server, &ends[0]);
    Connection* upstream = newConnection(*server, client);
    upstream->fd = fuzz::socketPair(&ends[1]);
    const char* method = (mode & 1) ? "GET" : "POST";  // a GET may be cached
    if (mode & 2) client->flags |= CF_KEEP_ALIVE;      // the client keeps its connection
    client->method = method;
    upstream->method = method;
    const char* url = (mode & 4) ? "http://example.test/page?q=1" : "http://example.test/page";
    client->url = mustStrdup(url);
    upstream->url = mustStrdup(url);
    client->headRead = true;  // the request went out; the response head comes
    enterConnected(upstream);
    upstream->headRead = false;
    fuzz::sendAndClose(ends[1], data + 1, size - 1);
    fuzz::pump(*server, ends, 2);
    fuzz::releaseServer(server);
    close(ends[0]);
    close(ends[1]);
    return 0;
}

}  // namespace marrowfen
