#include "http/proxy_header.h"

#include "admin/error_log.h"
#include "base/ip_address.h"
#include "net/proxy_protocol.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

int refuse(Connection* c, const char* why) {
    logError(c->server, "PROXY header from %s:%i: %s: closed\n", ipHostText(c->remoteAddr).c_str(),
             static_cast<int>(c->remotePort), why);
    return -1;
}

// What keeps a finished header from naming the client; null when nothing.
const char* unusableSource(const ProxyHeader& h, IpAddress* addr) {
    if (h.family == PROXY_SOURCE_LOCAL || proxySourceAddress(h, addr)) return nullptr;
    return "UNIX socket source";
}

}  // namespace

int takeProxyHeader(Connection* c) {
    if ((c->flags & CF_SERVER_SIDE) || clientOf(c)->proxyHeader == PROXY_HEADER_SETTLED) return 1;
    ClientConnection* client = clientOf(c);
    ByteBuffer* in = &c->in;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in->data ? in->data + in->start : "");
    size_t n = in->data ? static_cast<size_t>(in->end - in->start) : 0;

    if (client->proxyHeader == PROXY_HEADER_REFUSED) {
        ProxyParseState start = proxySignature(bytes, n);
        if (start == PROXY_NEED_MORE) return 0;
        if (start == PROXY_DONE) return refuse(c, "not from an address in proxyProtocolFrom");
        client->proxyHeader = PROXY_HEADER_SETTLED;
        return 1;
    }

    ProxyHeader h = parseProxyHeader(bytes, n);
    if (h.state == PROXY_NEED_MORE) return 0;
    if (h.state == PROXY_NONE) return refuse(c, "missing, and proxyProtocolFrom lists this address");
    if (h.state == PROXY_BAD) return refuse(c, h.why);
    IpAddress addr{};
    if (const char* why = unusableSource(h, &addr)) return refuse(c, why);
    if (h.family != PROXY_SOURCE_LOCAL) {
        c->remoteAddr = addr;
        c->remotePort = h.sourcePort;
    }
    // The header is the balancer's, not part of the request: a client that
    // sends nothing after it is still silent since accept.
    in->start += static_cast<int32_t>(h.used);
    c->bytesIn -= static_cast<int64_t>(h.used);
    client->proxyHeader = PROXY_HEADER_SETTLED;
    return 1;
}

}  // namespace marrowfen
