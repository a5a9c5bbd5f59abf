#include "http/message_pages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/number_parse.h"
#include "net/url_parts.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// Formatted messages are cut at 8195 characters.
constexpr int kMessageSize = 8196;
// Joined texts and the diagnose link are built in buffers of this size.
constexpr int kJoinSize = 4096;

// snprintf whose cut is wanted: long texts are cut to the buffer.
__attribute__((format(printf, 3, 4))) void formatCut(char* dest, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(dest, size, format, args);
    va_end(args);
}

}  // namespace

std::string escapeHtml(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += *p;
        }
    }
    return out;
}

void appendJoined(Connection* c, const char* a, const char* b) {
    char joined[kJoinSize];
    formatCut(joined, sizeof joined, "%s%s", a, b);
    queueText(c, joined);
}

std::string baseHrefText(const ServerState* server) {
    const char* ourUrl = server ? server->ourUrl : nullptr;
    if (!ourUrl) return "";
    return std::string("<base href=\"") + ourUrl + "\">";
}

void appendBaseHref(Connection* c, bool asChunk) {
    std::string text = baseHrefText(c->server);
    if (text.empty()) return;
    if (asChunk) {
        char size[24];
        snprintf(size, sizeof size, "%zx\r\n", text.size());
        text = size + text + "\r\n";
    }
    queueText(c, text);
}

void sendMessagePage(Connection* c, const char* message, const char* statusText) {
    Connection* target = (c->flags & CF_SERVER_SIDE) ? c->partner : c;
    // A tunnel whose success reply still waits for its connect failed to connect.
    Connection* upstream = (c->flags & CF_SERVER_SIDE) ? c : c->partner;
    // Its record is done with: a second page must not find the connect pending.
    bool connectFailed = upstream && connectPending(upstream);
    if (connectFailed) enterClosing(upstream);
    // SOCKS clients never get an HTML page; one still negotiating gets the
    // protocol's own failure reply, in its own version.
    if (c->flags & CF_SOCKS) {
        if (target && (!inRelayMode(c) || connectFailed)) {
            if (target->flags & CF_SOCKS4) {
                queueOutput(target, kSocks4FailureReply, sizeof kSocks4FailureReply);
            } else {
                queueOutput(target, kSocksFailureReply, sizeof kSocksFailureReply);
            }
        }
        return;
    }
    // A page cannot follow bytes of a response already on their way.
    if (!target || !target->url || target->bytesOut != 0 || !outputDrained(target)) return;
    // The page ends with the connection.
    target->flags &= ~CF_KEEP_ALIVE;
    if (connectFailed && strncmp(statusText, "404", 3) == 0) {
        bool timedOut = c->pageImage && strstr(c->pageImage, "timed_out");
        statusText = timedOut ? "504 Gateway Timeout" : "502 Bad Gateway";
    }

    queueText(target, "HTTP/1.0 ");
    queueText(target, statusText);
    int status = static_cast<int>(readDecimal(statusText, 999).value);
    if (target->partner) target->partner->status = status;
    queueText(target,
              "\r\nContent-Type: text/html\r\nPragma: no-cache\r\nCache-control: no-cache\r\n"
              "Connection: close\r\nAnon-Proxy: message\r\n\r\n");
    int64_t headBytes = pendingOutput(target);
    queueText(target, "<html><head><title>Error</title></head>");
    // A peer that asked for this page adds the base of its own front end.
    if (!(target->peerFlags & PF_KEY_SEEN)) appendBaseHref(target);
    queueText(target, "<body>");
    appendJoined(target, "<link rel=stylesheet href='", "marrowfen.css' /><center>");
    queueText(target, "<table border=0><tr><td class=etd>");
    appendJoined(target, "<img src='", c->pageImage ? c->pageImage : "img/question.jpg");
    queueText(target, "' /></td><td class=etd><h2>");
    queueText(target, message);

    bool isGet = isGetRequest(target);
    if (status != 403 && isGet) {
        // Only letters, digits and %xx come out of percentEncode: safe inside the attribute.
        char encoded[kMessageSize];
        percentEncode(encoded, sizeof encoded, target->url);
        queueText(target, "<p /><a href=\"");
        queueText(target, searchCachePrefix);
        queueText(target, encoded);
        queueText(target, "\">Search Google Cache</a>");
    }
    queueText(target, "</h2></td></table><br /><br />");
    if (isGet) {
        std::string url = escapeHtml(target->url);
        queueText(target, "<a class=smallf href=\"");
        queueText(target, url);
        queueText(target, "\">");
        queueText(target, url);
        queueText(target,
                  "</a><br /><table border=0><tr><td class=etd><font class=smallf><script "
                  "language=javascript>\n\nvar d=new Date(); document.writeln(d.toString());\n\n</script>"
                  "</font></td></table>\n");
    }
    queueText(target, "</center></body></html>");
    // The access log counts the page as the body the client received.
    if (target->partner) target->partner->pageBytes += pendingOutput(target) - headBytes;
}

namespace {

__attribute__((format(printf, 3, 0))) void sendFormattedPage(Connection* c, const char* statusText, const char* format,
                                                             va_list args) {
    char message[kMessageSize];
    vsnprintf(message, sizeof message, format, args);
    sendMessagePage(c, message, statusText);
}

}  // namespace

void sendStatusPage(Connection* c, const char* statusText, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sendFormattedPage(c, statusText, format, args);
    va_end(args);
}

void sendErrorPage(Connection* c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sendFormattedPage(c, "404 Error", format, args);
    va_end(args);
}

void sendConnectErrorPage(Connection* c, const char* message) {
    char diagnose[kJoinSize];
    char link[kJoinSize];
    char full[kJoinSize];
    formatCut(diagnose, sizeof diagnose, "diagconnect.php?host=%s&port=%i'>",
              escapeHtml(c->urlParts.host.c_str()).c_str(), c->urlParts.port);
    formatCut(link, sizeof link, "<a href='%s", diagnose);
    formatCut(full, sizeof full, "%s<p />%sDiagnose Connection</a><br />", message, link);
    // The origin's side failed, not the request: scripts and package tools
    // must not read an outage as a missing page.
    bool timedOut = c->pageImage && strstr(c->pageImage, "timed_out");
    sendMessagePage(c, full, timedOut ? "504 Gateway Timeout" : "502 Bad Gateway");
}

void sendPlainPage(Connection* c, const char* statusText, const char* format, ...) {
    if (c->bytesOut > 0) return;
    // The page ends with the connection.
    c->flags &= ~CF_KEEP_ALIVE;
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    queueText(c, "HTTP/1.0 ");
    queueText(c, statusText);
    queueText(c, "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html><body>");
    queueText(c, message);
    queueText(c, "</body></html>");
}

}  // namespace marrowfen
