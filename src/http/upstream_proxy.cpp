#include "http/upstream_proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "access/access_rule.h"
#include "access/rule_eval.h"
#include "admin/error_log.h"
#include "base/byte_buffer.h"
#include "base/header_line.h"
#include "base/helpers.h"
#include "base/number_parse.h"
#include "base/string_table.h"
#include "http/message_pages.h"
#include "http/relay.h"
#include "net/resolver.h"
#include "net/url_parts.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// SOCKS 5 as a client: the greeting offers "no authentication" alone.
constexpr unsigned char kSocks5Greeting[3] = {5, 1, 0};
// The greeting offers this method alone, so any other choice by the upstream ends the handshake.
constexpr unsigned char kNoAuthentication = 0;
constexpr unsigned char kSocks5Connect = 1;
// These types fix the length of the address field, in the request sent and in the reply read: 4
// bytes, a count byte plus the name, or 16 bytes.
constexpr unsigned char kTypeIpv4 = 1;
constexpr unsigned char kTypeName = 3;
constexpr unsigned char kTypeIpv6 = 4;
// An HTTP upstream's answer to a CONNECT longer than this is not one.
constexpr int32_t kMaxConnectAnswer = 16384;

}  // namespace

bool chooseUpstream(Connection* c, Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    s->peerFlags &= ~(PF_VIA_UPSTREAM | PF_VIA_SOCKS5);
    u->upstreamHost.clear();
    AccessRule* rule = findMatchingRule(c, ACT_OTHER_PROXY | ACT_NO_PROXY);
    if (rule == nullptr || rule->action != ACT_OTHER_PROXY) return false;
    UpstreamProxy proxy = parseUpstreamProxy(rule->argument);
    if (proxy.kind == UPSTREAM_NONE) return false;
    s->peerFlags |= PF_VIA_UPSTREAM;
    if (proxy.kind == UPSTREAM_SOCKS5) s->peerFlags |= PF_VIA_SOCKS5;
    u->upstreamHost = proxy.host;
    s->targetPort = htons(proxy.port);
    return true;
}

bool knownUpstreamAddress(Connection* s) { return knownAddress(*s->server, upstreamOf(s)->upstreamHost.c_str(), s); }

namespace {

bool viaSocks5(const Connection* s) {
    return (s->peerFlags & (PF_VIA_UPSTREAM | PF_VIA_SOCKS5)) == (PF_VIA_UPSTREAM | PF_VIA_SOCKS5);
}

// The origin the upstream is asked to connect to, "host:port".
std::string originTarget(const Connection* s) { return s->urlParts.host + ':' + std::to_string(s->urlParts.port); }

// Puts bytes in front of everything queued on s.
void queueFirst(Connection* s, const std::string& bytes) {
    ByteBuffer joined{};
    bufferAppend(&joined, bytes.data(), static_cast<int32_t>(bytes.size()));
    bufferAppendUnread(&joined, &s->out);
    bufferFree(&s->out);
    s->out = joined;
    // Counts only the message just put in front, not the client's bytes behind it;
    // beginUpstreamHandshake skips this many when it drops a stale handshake.
    s->handshakeQueued = static_cast<int32_t>(bytes.size());
}

// The connect request for the origin: a dotted address as such, a name as a
// name for the upstream to look up. Empty when the name cannot be sent.
std::string socks5ConnectRequest(const Connection* s) {
    const std::string& host = s->urlParts.host;
    std::string request = {static_cast<char>(kSocks5Version), static_cast<char>(kSocks5Connect), 0};
    IpAddress addr{};
    bool literal = hostLiteral(host.c_str(), &addr);
    if (literal && isIpv4(addr)) {
        request += static_cast<char>(kTypeIpv4);
        request.append(reinterpret_cast<const char*>(addr.bytes + 12), 4);
    } else if (literal) {
        // A bracketed IPv6 literal: its sixteen bytes.
        request += static_cast<char>(kTypeIpv6);
        request.append(reinterpret_cast<const char*>(addr.bytes), 16);
    } else {
        if (host.empty() || host.size() > 255) return "";
        request += static_cast<char>(kTypeName);
        request += static_cast<char>(host.size());
        request += host;
    }
    uint16_t port = htons(static_cast<uint16_t>(s->urlParts.port));
    request.append(reinterpret_cast<const char*>(&port), 2);
    return request;
}

// The upstream did not confirm: logged, and answered to the client as a
// connect that failed. Answers the failed step (0); the record is to go.
int handshakeFailed(Connection* s, const std::string& why) {
    UpstreamConnection* u = upstreamOf(s);
    logError(s->server, "upstream proxy %s:%i did not connect to %s: %s\n", u->upstreamHost.c_str(),
             ntohs(s->targetPort), shownText(originTarget(s).c_str(), originTarget(s).size()).c_str(), why.c_str());
    sendConnectErrorPage(s, "Could not connect");
    return 0;
}

// The upstream confirmed; what it sent behind its confirmation is the
// origin's.
After handshakeDone(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    leaveUpstreamHandshake(s);
    if (viaSocks5(s)) u->tunnelTarget = originTarget(s);
    if (connectPending(s)) tunnelEstablished(s);
    ByteBuffer* in = &s->in;
    if (bufferIsEmpty(in)) {
        bufferFree(in);
        return After::Keep;
    }
    // A request's response head is read from here on as any other.
    if (!inRelayMode(s)) return After::Keep;
    int32_t n = in->end - in->start;
    if (s->partner != nullptr) queueOutput(s->partner, in->data + in->start, n);
    s->bytesIn += n;
    s->framer.feed(in->data + in->start, static_cast<size_t>(n));
    bufferFree(in);
    return After::Keep;
}

// The status of an HTTP upstream's answer head p[0, n): its code, or -1.
int answerStatus(const char* p, int32_t n) {
    // The shortest usable line, "HTTP/1.1 200", has 12 characters.
    if (n < 12 || strncmp(p, "HTTP/", 5) != 0) return -1;
    const char* space = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(n)));
    if (space == nullptr || space + 4 > p + n) return -1;
    NumberRead code = readDecimal(space + 1, 999, space + 4);
    // All three characters must be digits: "20 " stops the read early and gives -1. The next check
    // turns down a fourth digit, as in "2000".
    if (code.end != space + 4) return -1;
    if (space + 4 < p + n && space[4] != ' ' && space[4] != '\r' && space[4] != '\n') return -1;
    return static_cast<int>(code.value);
}

// The length of a complete answer head at p[0, n) (its empty line
// included), 0 while it is incomplete.
int32_t answerHeadLength(const char* p, int32_t n) {
    // Accepts bare line feeds as well as CR LF. In "HTTP/1.1 200 OK\r\n\r\n" the first line feed
    // is at index 16, the empty line ends at 18, and the answer is 19.
    for (int32_t i = 0; i < n; i++) {
        if (p[i] != '\n') continue;
        if (i + 1 < n && p[i + 1] == '\n') return i + 2;
        if (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// One step over what the upstream sent so far: 1 to wait for more, 0 when
// it failed, 2 when it confirmed.
int handshakeStep(Connection* s) {
    ByteBuffer* in = &s->in;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in->data + in->start);
    int32_t n = in->end - in->start;
    switch (s->handshakeStep) {
    case HandshakeStep::Socks5Method: {
        if (n < 2) return 1;
        if (p[0] != kSocks5Version) return handshakeFailed(s, "not a SOCKS 5 server");
        if (p[1] != kNoAuthentication) return handshakeFailed(s, "it wants authentication");
        in->start += 2;
        std::string request = socks5ConnectRequest(s);
        if (request.empty()) return handshakeFailed(s, "host name too long");
        queueFirst(s, request);
        s->handshakeStep = HandshakeStep::Socks5Reply;
        return 1;
    }
    case HandshakeStep::Socks5Reply: {
        Socks5Reply reply;
        int answer = readSocks5Reply(p, n, &reply);
        if (answer == SOCKS5_REPLY_MORE) return 1;
        if (answer == SOCKS5_REPLY_BAD) return handshakeFailed(s, "not a SOCKS 5 reply");
        if (reply.code != 0) return handshakeFailed(s, socks5ReplyText(reply.code));
        in->start += reply.length;
        return 2;
    }
    case HandshakeStep::HttpConnect: {
        const char* text = reinterpret_cast<const char*>(p);
        int32_t length = answerHeadLength(text, n);
        if (length == 0) return n > kMaxConnectAnswer ? handshakeFailed(s, "answer head too long") : 1;
        int status = answerStatus(text, length);
        if (status < 200 || status > 299) {
            const char* eol = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(length)));
            size_t lineLength = static_cast<size_t>(eol - text);
            if (lineLength > 0 && text[lineLength - 1] == '\r') lineLength--;
            return handshakeFailed(s, "answered " + shownText(text, lineLength));
        }
        in->start += length;
        return 2;
    }
    default:
        return 2;
    }
}

}  // namespace

bool beginUpstreamHandshake(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    // A handshake left from an earlier connection goes; what the client
    // queued behind it stays.
    if (s->phase == Phase::UpstreamHandshake) {
        s->out.start += s->handshakeQueued;
        bufferFree(&s->in);
    }
    s->handshakeQueued = 0;
    u->tunnelTarget.clear();
    if (!(s->peerFlags & PF_VIA_UPSTREAM)) return false;
    if (viaSocks5(s)) {
        queueFirst(s, std::string(reinterpret_cast<const char*>(kSocks5Greeting), sizeof kSocks5Greeting));
        s->handshakeStep = HandshakeStep::Socks5Method;
    } else if (s->flags & CF_SOCKS) {
        std::string target = originTarget(s);
        queueFirst(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        s->handshakeStep = HandshakeStep::HttpConnect;
    } else {
        return false;
    }
    return true;
}

bool upstreamReusable(const Connection* s) {
    const UpstreamConnection* u = upstreamOf(s);
    if (s->phase == Phase::UpstreamHandshake) return false;
    return u->tunnelTarget == (viaSocks5(s) ? originTarget(s) : std::string());
}

After readUpstreamHandshake(Connection* s) {
    ByteBuffer* in = &s->in;
    if (in->data && in->start == in->end) in->start = in->end = 0;
    bufferReserve(in, kReadReserve);
    ssize_t n = recv(s->fd, in->data + in->end, static_cast<size_t>(in->capacity - in->end - 1), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return After::Keep;
    if (n <= 0) {
        handshakeFailed(s, n == 0 ? "it closed the connection" : errnoText());
        return After::DestroyNow;
    }
    in->end += static_cast<int32_t>(n);
    in->data[in->end] = '\0';
    for (;;) {
        int32_t before = in->start;
        int step = handshakeStep(s);
        if (step == 0) return After::DestroyNow;
        if (step == 2) return handshakeDone(s);
        // A stage that took its bytes may find the next message behind them.
        if (in->start == before) return After::Keep;
    }
}

// Checks each byte as soon as it is there, so a wrong version is rejected after one byte instead
// of being waited on. The code and length are filled in only for a complete reply.
int readSocks5Reply(const unsigned char* p, int32_t n, Socks5Reply* reply) {
    *reply = Socks5Reply{};
    if (n < 1) return SOCKS5_REPLY_MORE;
    if (p[0] != kSocks5Version) return SOCKS5_REPLY_BAD;
    if (n < 3) return SOCKS5_REPLY_MORE;
    if (p[2] != 0) return SOCKS5_REPLY_BAD;
    if (n < 4) return SOCKS5_REPLY_MORE;
    int32_t addressLength;
    switch (p[3]) {
    case kTypeIpv4:
        addressLength = 4;
        break;
    case kTypeIpv6:
        addressLength = 16;
        break;
    case kTypeName:
        if (n < 5) return SOCKS5_REPLY_MORE;
        addressLength = 1 + p[4];
        break;
    default:
        return SOCKS5_REPLY_BAD;
    }
    // Four fixed bytes, the address and a two-byte port: 10 for IPv4, 22 for IPv6, 18 for an
    // 11-letter name. The address itself is skipped, but its length must be right, since the
    // origin's first bytes may follow directly.
    int32_t length = 4 + addressLength + 2;
    if (n < length) return SOCKS5_REPLY_MORE;
    reply->code = p[1];
    reply->length = length;
    return SOCKS5_REPLY_DONE;
}

// The code is the index into the table, so the order of the texts matters; 9 and above get the
// fallback.
const char* socks5ReplyText(unsigned char code) {
    static const char* const texts[] = {"succeeded",           "general failure",       "not allowed by its rules",
                                        "network unreachable", "host unreachable",      "connection refused",
                                        "TTL expired",         "command not supported", "address type not supported"};
    return code < sizeof texts / sizeof texts[0] ? texts[code] : "unknown reply code";
}

}  // namespace marrowfen
