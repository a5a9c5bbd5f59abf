// What an upstream proxy answers to the handshake of a fresh connection: a
// SOCKS 5 server's method choice and connect reply, or an HTTP upstream's
// answer to the CONNECT made for a SOCKS client. The first byte chooses the
// upstream's kind, a tunnel or a request, and the origin's host form; the
// rest is the upstream's bytes. The reply parser alone must also agree with
// itself on every prefix.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>

#include "base/must_alloc.h"
#include "fuzz/harness.h"
#include "http/upstream_proxy.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

void checkReplyParser(const uint8_t* data, size_t size) {
    int32_t n = static_cast<int32_t>(size);
    Socks5Reply reply;
    int answer = readSocks5Reply(data, n, &reply);
    if (answer != SOCKS5_REPLY_DONE) return;
    if (reply.length < 7 || reply.length > n) {
        fprintf(stderr, "reply of %d bytes out of %d\n", reply.length, n);
        abort();
    }
    Socks5Reply exact;
    if (readSocks5Reply(data, reply.length, &exact) != SOCKS5_REPLY_DONE || exact.length != reply.length ||
        exact.code != reply.code) {
        fprintf(stderr, "the reply alone reads otherwise\n");
        abort();
    }
    Socks5Reply partial;
    if (readSocks5Reply(data, reply.length - 1, &partial) != SOCKS5_REPLY_MORE) {
        fprintf(stderr, "a cut reply is not incomplete\n");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    checkReplyParser(data + 1, size - 1);

    ServerState* server = fuzz::newServer();
    int ends[2];
    Connection* client = fuzz::newClient(*server, &ends[0]);
    UpstreamConnection* upstream = newUpstreamConnection(*server, client);
    upstream->fd = fuzz::socketPair(&ends[1]);
    bool socks5 = (mode & 1) != 0;
    bool tunnel = (mode & 2) != 0;
    upstream->peerFlags |= PF_VIA_UPSTREAM | (socks5 ? PF_VIA_SOCKS5 : 0);
    upstream->upstreamHost = "127.0.0.9";
    upstream->targetPort = htons(1080);
    upstream->urlParts.host = (mode & 4) ? "192.0.2.1" : "origin.example";
    upstream->urlParts.port = tunnel ? 443 : 80;
    const char* url = tunnel ? "connect://origin.example:443" : "http://origin.example/page";
    client->url = mustStrdup(url);
    upstream->url = mustStrdup(url);
    client->headRead = true;
    if (!socks5 || tunnel) {
        // A tunnel or a SOCKS client's connect: raw bytes once confirmed.
        uint32_t kind = socks5 ? CF_TUNNEL : CF_SOCKS;
        client->flags |= kind;
        upstream->flags |= kind;
        upstream->headRead = true;
        queueOutput(upstream, "early", 5);
    } else {
        queueOutput(upstream, "GET /page HTTP/1.1\r\nHost: origin.example\r\n\r\n", 44);
    }
    enterConnecting(upstream, beginUpstreamHandshake(upstream));
    fuzz::sendAndClose(ends[1], data + 1, size - 1);
    fuzz::pump(*server, ends, 2);
    fuzz::releaseServer(server);
    close(ends[0]);
    close(ends[1]);
    return 0;
}

}  // namespace marrowfen
