// What a balancer (or anyone) puts before a client's bytes on the proxy
// port. The first byte says whether the sender is listed in
// proxyProtocolFrom (bit 0); the rest is the connection's bytes. The reader
// must agree with itself, and the relay must take any of it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/client_input.h"
#include "net/proxy_protocol.h"
#include "records/connection.h"

namespace marrowfen {

namespace {

bool sameHeader(const ProxyHeader& a, const ProxyHeader& b) {
    return a.state == b.state && a.used == b.used && a.family == b.family && a.sourcePort == b.sourcePort &&
           memcmp(a.source, b.source, sizeof a.source) == 0;
}

void checkReader(const unsigned char* bytes, size_t n) {
    ProxyHeader h = parseProxyHeader(bytes, n);
    ProxyParseState start = proxySignature(bytes, n);
    bool agrees = (h.state == PROXY_NONE) == (start == PROXY_NONE);
    switch (h.state) {
    case PROXY_DONE: {
        // The header alone reads the same; one byte short of it is not enough.
        agrees = agrees && h.used <= n && h.used <= kProxyV2MaxBytes &&
                 sameHeader(h, parseProxyHeader(bytes, h.used)) &&
                 parseProxyHeader(bytes, h.used - 1).state == PROXY_NEED_MORE;
        break;
    }
    case PROXY_NEED_MORE:
        agrees = agrees && n < kProxyV2MaxBytes;
        break;
    case PROXY_BAD:
        agrees = agrees && h.why != nullptr;
        break;
    case PROXY_NONE:
        break;
    }
    if (!agrees) {
        fprintf(stderr, "reader disagrees with itself: state %d, used %zu of %zu\n", h.state, h.used, n);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool listed = data[0] & 1;
    checkReader(data + 1, size - 1);

    ServerState* server = fuzz::newServer(fuzz::kRefuseAllConfig);
    int browser;
    Connection* c = fuzz::newClient(*server, &browser);
    clientOf(c)->proxyHeader = listed ? PROXY_HEADER_DUE : PROXY_HEADER_REFUSED;
    fuzz::sendAndClose(browser, data + 1, size - 1);
    fuzz::pump(*server, &browser, 1);
    fuzz::releaseServer(server);
    close(browser);
    return 0;
}

}  // namespace marrowfen
