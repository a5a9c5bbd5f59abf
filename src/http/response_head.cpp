#include "http/response_head.h"

#include <strings.h>
#include <cstring>
#include <string>

#include "admin/error_log.h"
#include "base/byte_buffer.h"
#include "base/date_stamp.h"
#include "base/header_line.h"
#include "cache/cache_sharing.h"
#include "cache/cache_store.h"
#include "http/message_pages.h"
#include "http/router.h"
#include "http1/head_checks.h"
#include "http1/message_head.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// A date header's value into stamp; an unreadable one is logged without the
// line's carriage return.
void readDate(Connection* s, char* stamp, const char* value, const char* message) {
    value = skipBlanks(value);
    if (parseHttpDate(s->server, stamp, value)) return;
    std::string shown(value);
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    logError(s->server, message, shownText(shown.data(), shown.size()).c_str(), shownText(urlText(s)).c_str());
}

// What a header line says of the answer beyond its framing, which the
// parser has read.
void readHeader(Connection* s, const char* line) {
    const char* v;
    if ((v = headerValue(line, "cache-control:"))) {
        if (strstr(v, "no-cache") || strstr(v, "no-store") || strstr(v, "private")) s->flags |= CF_NO_WRITE;
    } else if ((v = headerValue(line, "last-modified:"))) {
        readDate(s, s->lastModified, v, "problem with parsing last-modified date: %s, url:%s\n");
    } else if ((v = headerValue(line, "expires:"))) {
        readDate(s, s->expires, v, "problem with parsing expires date: %s, url:%s\n");
    } else if (headerValue(line, "anon-proxy:")) {
        s->peerFlags |= PF_PEER_PAGE;
    }
}

// A 1xx, 204 or 304 answer, or the answer to a HEAD request.
bool hasNoBody(const Connection* s) { return statusHasNoBody(s->status) || s->method == "HEAD"; }

// Fields that end at this hop; a switch of protocols keeps its Upgrade and
// Connection, which the client needs.
bool isHopByHop(const Connection* s, const char* line) {
    if (endsAtThisHop(line) || headerValue(line, "keep-alive:") || headerValue(line, "proxy-connection:")) return true;
    return s->status != 101 && (headerValue(line, "connection:") || headerValue(line, "upgrade:"));
}

// The Content-Length lines of the held head give way to one of our own.
void replaceLength(Connection* s, int64_t length) {
    removeNamedFields(&s->forwardHeaders, "content-length");
    const ByteBuffer& head = s->forwardHeaders;
    bool carriageReturn = head.data && head.end > head.start &&
                          memchr(head.data + head.start, '\r', static_cast<size_t>(head.end - head.start));
    std::string line = "Content-Length: " + std::to_string(length) + (carriageReturn ? "\r\n" : "\n");
    bufferAppend(&s->forwardHeaders, line.data(), static_cast<int32_t>(line.size()));
}

// A member's message page gets our base address at the start of its body
// (relay finishHead); the length the client is told counts it. A response
// from anywhere else is relayed as it came.
void settlePeerPage(Connection* s) {
    if (!(s->peerFlags & PF_PEER_PAGE)) return;
    size_t inserted = baseHrefText(s->server).size();
    if (!(s->peerFlags & PF_VIA_PEER) || hasNoBody(s) || inserted == 0) {
        s->peerFlags &= ~PF_PEER_PAGE;
        return;
    }
    // What the client gets is not what the member sent: nothing is stored.
    s->flags |= CF_NO_WRITE;
    if (s->framer.kind() == BodyKind::Length)
        replaceLength(s, s->responseHead.contentLength + static_cast<int64_t>(inserted));
}

// One line of the head read (its line feed cut), the status line first. It
// is held until the head is complete, so that a head that turns out bad can
// still be answered with a page.
void takeResponseLine(Connection* s, const char* line, bool statusLine) {
    noteCacheResponseLine(s, line, statusLine);
    if (statusLine) {
        s->status = s->responseHead.start.status;
        // An interim answer says nothing about whether the real one is stored.
        if (s->status != 200 && !isInterimResponse(s)) s->flags |= CF_NO_WRITE;
    } else {
        readHeader(s, line);
        // The client connection is this proxy's to describe, not the origin's.
        if (isHopByHop(s, line)) {
            if (const char* v = headerValue(line, "connection:")) addConnectionNames(&s->connectionNames, v);
            return;
        }
    }
    bufferAppend(&s->forwardHeaders, line, static_cast<int32_t>(strlen(line)));
    bufferAppend(&s->forwardHeaders, "\n", 1);
}

// A head the parser refused at r.line of bytes: the client gets the page.
void refuseResponseHead(Connection* s, const HeadResult& r, const char* bytes) {
    const char* line = bytes + r.line.at;
    // Shown as far as a reader of the text would see it.
    std::string shown = shownText(line, strnlen(line, r.line.length));
    if (r.fault == HeadFault::HeadTooLong) {
        logError(s->server, "head too long: aborting: %s\n", shownText(urlText(s)).c_str());
    } else if (r.fault == HeadFault::BadStatusLine) {
        logError(s->server, "bad status line from web server: %s, url:%s\n", shown.c_str(),
                 shownText(urlText(s)).c_str());
    } else {
        logError(s->server, "bad header from web server: %s: %s, url:%s\n", faultText(r.fault), shown.c_str(),
                 shownText(urlText(s)).c_str());
    }
    sendMessagePage(s, "bad header from web server", "502 Bad Gateway");
}

}  // namespace

bool isInterimResponse(const Connection* s) { return isInterimStatus(s->status); }

HeadRead readResponseHead(Connection* s) {
    HeadStep step = readOn(&s->in, &s->responseHead, continueResponseHead, [s](char* line, bool statusLine) {
        takeResponseLine(s, line, statusLine);
        return true;
    });
    if (step.result.answer == HeadAnswer::Bad) {
        refuseResponseHead(s, step.result, step.bytes);
        return {After::DestroyNow, false, false};
    }
    return consumeHead(&s->in, &s->responseHead.progress, step.result);
}

int finishResponseHead(Connection* s) {
    // The chunks decide, whatever length came with them.
    const ResponseHead& head = s->responseHead;
    if (head.chunked && head.hasLength) removeNamedFields(&s->forwardHeaders, "content-length");
    if (s->status != 101) removeNamedFields(&s->forwardHeaders, s->connectionNames);
    // A body that never comes (whatever the head announces) is not waited for.
    BodyKind kind = responseBodyKind(s->status, head.chunked, head.contentLength, s->method == "HEAD");
    s->framer = framerFor(kind, head.contentLength, false);
    // When the stored copy cannot be read after all, the 304 goes to the
    // client as it came rather than leaving the exchange hanging.
    if (s->status == 304 && (s->flags & CF_REVALIDATING) && serveFromCache(s)) {
        relayMemoryCopy(s);
        return 0;
    }
    settlePeerPage(s);
    bool bodyComes = kind == BodyKind::Chunked || (kind == BodyKind::Length && head.contentLength > 0);
    if (bodyComes && !(s->flags & CF_CACHE_WRITE) && !servingFromCache(s)) startCacheWrite(s);
    return 1;
}

}  // namespace marrowfen
