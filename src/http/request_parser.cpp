#include "http/request_parser.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "admin/error_log.h"
#include "admin/message_pages.h"
#include "anon/peer_net.h"
#include "base/byte_buffer.h"
#include "base/date_stamp.h"
#include "base/must_alloc.h"
#include "cache/cache_sharing.h"
#include "cache/cache_store.h"
#include "core/connection.h"
#include "core/server_state.h"
#include "http/header_line.h"
#include "net/url_parts.h"

namespace {

constexpr int kUrlTextSize = 8196;
constexpr int kKeyDigits = 8;

void replaceText(char** field, const char* text) {
    free(*field);
    *field = mustStrdup(text);
}

void forwardLine(Connection* s, const char* line) {
    bufferAppend(&s->forwardHeaders, line, static_cast<int32_t>(strlen(line)));
    bufferAppend(&s->forwardHeaders, "\n", 1);
}

int takeRequestLine(Connection* c, char* line) {
    ServerState* server = c->server;
    char* first = strchr(line, ' ');
    char* last = strrchr(line, ' ');
    if (first == nullptr || first == last) {
        logError(server, "Bad request: %s\n", line);
        return 0;
    }
    *first = '\0';
    *last = '\0';
    const char* method = line;
    char* target = first + 1;
    const char* protocol = last + 1;
    replaceText(&c->method, method);
    replaceText(&c->protocol, protocol);

    if (strcmp(method, "GET") == 0) {
        c->flags |= CF_GET;
    } else {
        c->flags |= CF_NO_READ | CF_NO_WRITE;
    }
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
        sendErrorPage(c, "Bad url: %s", escapeHtml(c->url).c_str());
        // The page is the whole answer: a partner kept from an earlier
        // exchange must not hold the client open for a response.
        if (c->partner != nullptr) c->partner->flags |= CF_CLOSE;
        return 1;
    }
    settleHost(&c->url, &c->urlParts);
    defaultPort(&c->urlParts);

    Connection* s = c->partner;
    if (s != nullptr) {
        s->startTime = nowMs();
    } else {
        s = newConnection(*server, c);
    }
    replaceText(&s->url, c->url);
    replaceText(&s->method, c->method);
    s->urlParts.host = c->urlParts.host;
    s->urlParts.port = c->urlParts.port;
    s->targetPort = htons(static_cast<uint16_t>(c->urlParts.port));
    s->lastActive = static_cast<int32_t>(time(nullptr));
    s->flags |= c->flags & (CF_GET | CF_TUNNEL);
    return 1;
}

void handlePeerKey(Connection* c, const char* line, const char* value) {
    ServerState* server = c->server;
    char digits[kKeyDigits + 1] = {};
    strncpy(digits, skipBlanks(value), kKeyDigits);
    uint32_t key = static_cast<uint32_t>(strtoul(digits, nullptr, 16));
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
    in_addr client{};
    client.s_addr = c->remoteAddr;
    logError(server, "Bad key number: %s, %s, %08x\n", inet_ntoa(client), line, key);
    sendErrorPage(c, "Bad key number<br /><a href=\"registerProxy.php\">Re-register proxy</a>");
    if (s != nullptr) s->flags |= CF_CLOSE;
}

void handleCredentials(Connection* c, const char* value) {
    const char* p = skipBlanks(value);
    if (strncmp(p, "Basic", 5) == 0) p = skipBlanks(p + 5);
    std::string token(p);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    replaceText(&c->credentials, token.c_str());
}

void handleIfModifiedSince(Connection* c, const char* line, const char* value) {
    value = skipBlanks(value);
    if (parseHttpDate(c->server, c->ifModifiedSince, value)) {
        addRevalidationHeader(c, line);
        return;
    }
    c->ifModifiedSince[0] = '\0';
    logError(c->server, "problem with parsing if modified date: %s, url:%s\n", value,
             c->url != nullptr ? c->url : "");
}

int takeHeaderLine(Connection* c, char* line) {
    const char* value = headerValue(line, "anon-proxy-authorization:");
    if (value != nullptr) {
        handlePeerKey(c, line, value);
        return 1;
    }
    if ((value = headerValue(line, "proxy-authorization:")) != nullptr) {
        handleCredentials(c, value);
        return 1;
    }
    Connection* s = c->partner;
    if (s == nullptr) return 1;
    noteCacheRequestHeader(s, line);

    if ((value = headerValue(line, "content-length:")) != nullptr) {
        c->contentLength = strtoll(skipBlanks(value), nullptr, 10);
    } else if ((value = headerValue(line, "cache-control:")) != nullptr) {
        if (strstr(value, "no-cache") != nullptr) {
            s->flags |= CF_NO_READ;
        } else if (strstr(value, "max-age=0") != nullptr) {
            c->flags |= CF_REFRESH;
        }
    } else if ((value = headerValue(line, "pragma:")) != nullptr) {
        if (strstr(value, "no-cache") != nullptr) s->flags |= CF_NO_WRITE;
    } else if ((value = headerValue(line, "proxy-connection:")) != nullptr) {
        replaceText(&c->proxyConnection, value);
        if (strstr(value, "keep-alive") != nullptr) c->flags |= CF_KEEP_ALIVE;
        return 1;
    } else if (headerValue(line, "keep-alive:") != nullptr) {
        return 1;
    } else if ((value = headerValue(line, "if-modified-since:")) != nullptr) {
        handleIfModifiedSince(c, line, value);
        return 1;
    }
    forwardLine(s, line);
    return 1;
}

}  // namespace

int handleRequestLine(Connection* c, char* line) {
    if (c->headerLines == 0) return takeRequestLine(c, line);
    return takeHeaderLine(c, line);
}
