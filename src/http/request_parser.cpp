#include "http/request_parser.h"

#include <arpa/inet.h>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "admin/error_log.h"
#include "anon/peer_net.h"
#include "base/byte_buffer.h"
#include "base/date_stamp.h"
#include "base/header_line.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/number_parse.h"
#include "cache/cache_sharing.h"
#include "cache/cache_store.h"
#include "http/message_pages.h"
#include "http1/head_checks.h"
#include "http1/message_head.h"
#include "net/url_parts.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr int kUrlTextSize = 8196;
constexpr int kKeyDigits = 8;

void forwardLine(Connection* s, const char* line) {
    bufferAppend(&s->forwardHeaders, line, static_cast<int32_t>(strlen(line)));
    bufferAppend(&s->forwardHeaders, "\n", 1);
}

// Connection and Proxy-Connection: "close" ends the connection after this
// exchange, "keep-alive" keeps it. The parser has folded the line into the
// head's own verdict (headBefore: the verdict before it); ours can differ
// from that one only once a page of ours has ended the connection.
void takeConnectionTokens(Connection* c, const char* value, bool headBefore) {
    bool before = (c->flags & CF_KEEP_ALIVE) != 0;
    if (before == headBefore ? c->requestHead.keepAlive : connectionPersists(value, before)) {
        c->flags |= CF_KEEP_ALIVE;
    } else {
        c->flags &= ~CF_KEEP_ALIVE;
    }
}

// Request lines that end at this proxy: the client's Host (the URL names
// the host) and the hop-by-hop fields besides the Connection family.
bool isHopByHopField(const char* line) { return headerValue(line, "host:") || endsAtThisHop(line); }

bool isWebScheme(const std::string& scheme) {
    return strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0;
}

// The request line as the parser split it (its line feed cut).
After takeRequestLine(Connection* c, char* line, const RequestLine& parts) {
    ServerState* server = c->server;
    enterReadingHead(c);
    line[parts.method.length] = '\0';
    line[parts.version.at - 1] = '\0';
    const char* method = line;
    char* target = line + parts.target.at;
    const char* protocol = line + parts.version.at;
    c->method = method;
    c->protocol = protocol;
    c->flags &= ~CF_KEEP_ALIVE;
    if (parts.persistent) c->flags |= CF_KEEP_ALIVE;

    if (!isGetRequest(c)) c->flags |= CF_NO_READ | CF_NO_WRITE;
    if (strcmp(method, "CONNECT") == 0) {
        char urlText[kUrlTextSize];
        snprintf(urlText, sizeof urlText, "connect://%s", target);
        replaceText(&c->url, urlText);
        c->flags |= CF_TUNNEL;
    } else {
        replaceText(&c->url, target);
    }

    c->urlParts = UrlParts{};
    if (!parseUrl(&c->urlParts, target)) {
        logError(server, "Bad url: %s\n", shownText(c->url).c_str());
        sendStatusPage(c, "400 Bad Request", "Bad url: %s", escapeHtml(c->url).c_str());
        // The page is the whole answer: a partner kept from an earlier
        // exchange must not hold the client open for a response.
        if (c->partner != nullptr) enterClosing(c->partner);
        return After::Keep;
    }
    settleHost(&c->url, &c->urlParts);
    defaultPort(&c->urlParts);
    // A port past 16 bits would wrap round to another one (and past a Port rule).
    bool badPort = c->urlParts.port < 1 || c->urlParts.port > 65535;
    bool badScheme = !(c->flags & CF_TUNNEL) && !isWebScheme(c->urlParts.scheme);
    if (badPort || badScheme) {
        std::string shown = shownText(c->url);
        logError(server, badPort ? "Bad url: %s\n" : "Unsupported scheme: %s\n", shown.c_str());
        if (badPort) {
            sendStatusPage(c, "400 Bad Request", "Bad url: %s", escapeHtml(c->url).c_str());
        } else {
            sendStatusPage(c, "400 Bad Request", "Unsupported scheme: %s",
                           escapeHtml(c->urlParts.scheme.c_str()).c_str());
        }
        c->urlParts = UrlParts{};
        if (c->partner != nullptr) enterClosing(c->partner);
        return After::Keep;
    }

    Connection* s = c->partner;
    if (s != nullptr) {
        s->startTime = nowMs();
    } else {
        s = newConnection(*server, c);
    }
    enterReadingHead(s);
    replaceText(&s->url, c->url);
    s->method = c->method;
    s->urlParts.host = c->urlParts.host;
    s->urlParts.port = c->urlParts.port;
    s->targetPort = htons(static_cast<uint16_t>(c->urlParts.port));
    s->lastActive = nowSeconds();
    s->flags |= c->flags & CF_TUNNEL;
    return After::Keep;
}

void handlePeerKey(Connection* c, const char* line, const char* value) {
    ServerState* server = c->server;
    // The first eight hex digits; a key that is missing or not hex is 0.
    const char* digits = skipBlanks(value);
    const char* limit = digits + strnlen(digits, kKeyDigits);
    uint32_t key = static_cast<uint32_t>(readHex(digits, UINT32_MAX, limit).value);
    c->peerFlags |= PF_KEY_SEEN;
    Connection* s = c->partner;
    if (isOwnKey(server->peerNet, key)) {
        c->peerFlags |= PF_FROM_PEER;
        if (s != nullptr) {
            s->peerFlags |= PF_FROM_PEER;
            // Answers fetched for a peer are not stored.
            if (server->peerNet.anonProxy) s->flags |= CF_NO_WRITE;
        }
        return;
    }
    logError(server, "Bad key number: %s, %s, %08x\n", ipText(c->remoteAddr).c_str(), shownText(line).c_str(), key);
    sendErrorPage(c, "Bad key number<br /><a href=\"registerProxy.php\">Re-register proxy</a>");
    if (s != nullptr) enterClosing(s);
}

void handleCredentials(Connection* c, const char* value) {
    const char* p = skipBlanks(value);
    if (strncmp(p, "Basic", 5) == 0) p = skipBlanks(p + 5);
    std::string token(p);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    c->credentials = token;
}

// Held in place, read or not: routing puts our own date there when the
// stored copy is newer, so that the origin hears one line either way.
void handleIfModifiedSince(Connection* c, const char* line, const char* value) {
    // The first date stands; a second line would leave the origin to pick.
    if (c->heldRevalidationLength != 0) return;
    value = skipBlanks(value);
    if (!parseHttpDate(c->server, c->ifModifiedSince, value)) {
        c->ifModifiedSince[0] = '\0';
        std::string shown(value);
        if (!shown.empty() && shown.back() == '\r') shown.pop_back();
        logError(c->server, "problem with parsing if modified date: %s, url:%s\n",
                 shownText(shown.data(), shown.size()).c_str(), shownText(c->url != nullptr ? c->url : "").c_str());
    }
    holdRevalidationHeader(c, line);
}

void takeHeaderLine(Connection* c, char* line, bool headBefore) {
    const char* value = headerValue(line, "anon-proxy-authorization:");
    if (value != nullptr) {
        handlePeerKey(c, line, value);
        return;
    }
    if ((value = headerValue(line, "proxy-authorization:")) != nullptr) {
        handleCredentials(c, value);
        return;
    }
    Connection* s = c->partner;
    if (s == nullptr) return;
    noteCacheRequestHeader(s, line);

    // The framing lines (read by the parser) go on as they came.
    if ((value = headerValue(line, "connection:")) != nullptr) {
        takeConnectionTokens(c, value, headBefore);
        addConnectionNames(&c->connectionNames, value);
        return;
    } else if (isHopByHopField(line)) {
        // The origin hears the URL's host (queueRequestLine), and these end at this hop.
        return;
    } else if ((value = headerValue(line, "cache-control:")) != nullptr) {
        c->headMarks |= HM_CACHE_CONTROL;
        if (strstr(value, "no-cache") != nullptr) {
            s->flags |= CF_NO_READ;
        } else if (strstr(value, "max-age=0") != nullptr) {
            c->flags |= CF_REFRESH;
        }
    } else if ((value = headerValue(line, "pragma:")) != nullptr) {
        if (strstr(value, "no-cache") != nullptr) {
            s->flags |= CF_NO_WRITE;
            c->headMarks |= HM_PRAGMA_NO_CACHE;
        }
    } else if ((value = headerValue(line, "proxy-connection:")) != nullptr) {
        c->proxyConnection = value;
        takeConnectionTokens(c, value, headBefore);
        return;
    } else if (headerValue(line, "keep-alive:") != nullptr) {
        return;
    } else if ((value = headerValue(line, "if-modified-since:")) != nullptr) {
        handleIfModifiedSince(c, line, value);
        return;
    }
    forwardLine(s, line);
}

// A head the parser refused at r.line of bytes.
After refuseRequestHead(Connection* c, const HeadResult& r, const char* bytes) {
    const char* line = bytes + r.line.at;
    size_t length = r.line.length;
    switch (r.fault) {
    case HeadFault::HeadTooLong:
        logError(c->server, "head too long: aborting: %s\n", shownText(urlText(c)).c_str());
        return After::DestroyNow;
    case HeadFault::NoProtocol:
        enterReadingHead(c);
        logError(c->server, "Bad request: %s\n", shownText(line, length).c_str());
        return After::DestroyNow;
    case HeadFault::VersionNotNumber: {
        // The page names the version; the method is not taken, so that the
        // page is not one for a GET.
        const RequestLine& parts = c->requestHead.start;
        enterReadingHead(c);
        c->protocol.assign(line + parts.version.at, parts.version.length);
        c->flags &= ~CF_KEEP_ALIVE;
        rejectRequest(c, faultText(r.fault), c->protocol.data(), c->protocol.size(), faultStatus(r.fault));
        return After::Keep;
    }
    case HeadFault::TargetTooLong:
        enterReadingHead(c);
        break;
    default:
        break;
    }
    rejectRequest(c, faultText(r.fault), line, length, faultStatus(r.fault));
    return After::Keep;
}

}  // namespace

void rejectRequest(Connection* c, const char* why, const char* line, size_t length, const char* status) {
    logError(c->server, "Bad request: %s: %s\n", why, shownText(line, length).c_str());
    if (c->url == nullptr) c->url = mustStrdup("");
    std::string message = std::string("Bad request: ") + why;
    sendMessagePage(c, message.c_str(), status);
    c->flags &= ~CF_KEEP_ALIVE;
    // Nothing more of this connection is read as a request, and nothing of
    // it goes upstream.
    if (Connection* s = c->partner) {
        enterClosing(s);
        if (s->out.data) s->out.start = s->out.end;
    }
    c->headRead = true;
    enterDraining(c);
    c->framer = BodyFramer::none();
    if (c->in.data) c->in.start = c->in.end;
}

HeadRead readRequestHead(Connection* c) {
    After after = After::Keep;
    bool headBefore = c->requestHead.keepAlive;
    // Each line read is acted on before the next, as the client sent them;
    // a refusal ends the head.
    HeadStep step = readOn(&c->in, &c->requestHead, continueRequestHead, [&](char* line, bool startLine) {
        if (startLine) {
            after = takeRequestLine(c, line, c->requestHead.start);
        } else {
            takeHeaderLine(c, line, headBefore);
        }
        headBefore = c->requestHead.keepAlive;
        return after == After::Keep && !inRelayMode(c);
    });
    if (step.result.answer == HeadAnswer::Stopped) return {after, false, false};
    if (step.result.answer == HeadAnswer::Bad) return {refuseRequestHead(c, step.result, step.bytes), false, false};
    return consumeHead(&c->in, &c->requestHead.progress, step.result);
}

}  // namespace marrowfen
