/*
 * Reads request and response heads line by line from the caller's bytes and decides how the body
 * after them is framed. The parse functions reset a head and pass it to the continue functions,
 * which give readLines two callbacks: one that recognises the end of the head, and one that checks
 * a line, records its spans and updates the head's facts. Progress is kept in the head itself, so
 * a later call with more bytes resumes behind the last line taken. The body kind functions then
 * turn the facts into a BodyKind, and framerFor makes the framer for it.
 */
#include "http1/message_head.h"

#include <strings.h>
#include <cctype>
#include <cstring>

#include "base/header_line.h"
#include "base/helpers.h"
#include "base/number_parse.h"

namespace marrowfen {

namespace {

// Whether the connection stays by default: HTTP/1.1 and later keep it
// unless told otherwise, 1.0 and unknown protocols only when asked to.
// False for a version part too long to be a number.
bool readPersistence(const char* protocol, bool* persistent) {
    *persistent = false;
    // An unknown protocol is no fault: it passes with `persistent` left false.
    if (strncasecmp(protocol, "HTTP/", 5) != 0) return true;
    NumberRead major = readDecimal(protocol + 5, INT32_MAX);
    const char* dot = strchr(protocol + 5, '.');
    // A missing minor number counts as 0, so "HTTP/2" persists by its major number, while "HTTP/1"
    // is read as 1.0 and does not.
    NumberRead minor = dot != nullptr ? readDecimal(dot + 1, INT32_MAX) : NumberRead{0, dot, true, false};
    if (major.overflow || minor.overflow) return false;
    *persistent = major.value > 1 || (major.value == 1 && minor.value >= 1);
    return true;
}

// Cuts a line of the caller's bytes at its line feed while it is read, and
// puts the line feed back.
class CutLine {
public:
    explicit CutLine(char* lf) : lf_(lf) { *lf_ = '\0'; }
    // Runs however the scope is left, so the caller gets its bytes back unchanged.
    ~CutLine() { *lf_ = '\n'; }
    // A copy would put the line feed back while the other object still needs the line cut.
    CutLine(const CutLine&) = delete;
    CutLine& operator=(const CutLine&) = delete;

private:
    char* lf_;
};

inline void addField(FieldList* fields, const char* bytes, const char* line, size_t n) {
    // Counted before the room is checked, so a caller that finds `count` above `room` knows how
    // many slots the head needs. With no room, `lines` is not touched and may be null.
    size_t count = fields->count++;
    if (count >= fields->room) return;
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    // Offsets rather than pointers, so the spans still hold if the caller's bytes move to another
    // buffer.
    size_t at = static_cast<size_t>(line - bytes);
    FieldLine& field = fields->lines[count];
    // Reached for response lines: a request line without a colon has already failed
    // fieldLineCheck.
    if (!colon) {
        field = {{at, n}, {at + n, 0}};
        return;
    }
    const char* value = skipBlanks(colon + 1);
    const char* end = line + n;
    // For "Host: a\r" at offset 0 the name is {0, 4} and the value {6, 1}. With nothing but a
    // carriage return after the colon, the value's length becomes 0.
    if (end > value && end[-1] == '\r') end--;
    field = {{at, static_cast<size_t>(colon - line)},
             {static_cast<size_t>(value - bytes), static_cast<size_t>(end > value ? end - value : 0)}};
}

// Whether a field line may be one of the names a head's facts come from
// (Content-Length, Transfer-Encoding, Connection, Proxy-Connection,
// Upgrade): most lines are passed over at their first byte.
bool mayBeFactLine(const char* line) {
    // Setting bit 0x20 folds a capital letter to its small one. This is just a filter: "Cookie"
    // passes too and is sorted out by the full comparisons. A new fact whose name starts with
    // another letter must be added here, or its lines skip the code that reads it.
    char first = static_cast<char>(line[0] | 0x20);
    return first == 'c' || first == 't' || first == 'p' || first == 'u';
}

HeadResult bad(HeadFault why, const char* bytes, const char* line, size_t n) {
    return {HeadAnswer::Bad, 0, why, {static_cast<size_t>(line - bytes), n}};
}

// The lines of a head in turn from where `progress` stands: `take(line, n,
// first)` answers a fault or None, `ends(line, n, first)` whether the line
// ends the head; a line taken goes to the sink.
template <typename Take, typename Ends>
HeadResult readLines(char* bytes, size_t n, HeadProgress* progress, LineSink sink, Take take, Ends ends) {
    // An unfinished line is searched again from its start on the next call, since `taken` moves by
    // whole lines.
    char* p = bytes + progress->taken;
    char* end = bytes + n;
    for (bool first = !progress->started;; first = false) {
        char* lf = p < end ? static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p))) : nullptr;
        if (!lf) {
            // `n` includes the lines already taken, so the limit is on the whole head and not on
            // one line.
            if (n <= static_cast<size_t>(kMaxHeadBytes)) return {HeadAnswer::NeedMore, 0, HeadFault::None, {}};
            return bad(HeadFault::HeadTooLong, bytes, p, static_cast<size_t>(end - p));
        }
        size_t length = static_cast<size_t>(lf - p);
        // A complete line can still end past the limit. A head of exactly kMaxHeadBytes, its last
        // line feed included, is accepted.
        if (lf + 1 - bytes > kMaxHeadBytes) return bad(HeadFault::HeadTooLong, bytes, p, length);
        // Tested before the checks, which would call an empty field line NoColon. Progress stays
        // in front of the ending line; `used` is what tells the caller where the body begins.
        if (ends(p, length, first)) return {HeadAnswer::Done, static_cast<size_t>(lf + 1 - bytes), HeadFault::None, {}};
        HeadFault why;
        bool goOn = true;
        {
            // The inner scope ends the cut before any return below, so the line feed is back in
            // place when the caller sees the bytes.
            CutLine cut(lf);
            why = take(p, length, first);
            // The sink hears a line after `take` has updated the head, so it can already rely on
            // the facts from that line.
            if (why == HeadFault::None && sink.take) goOn = sink.take(sink.context, p, length, first);
        }
        if (why != HeadFault::None) return bad(why, bytes, p, length);
        p = lf + 1;
        // Stored before the Stopped return, so the next call goes on with the following line. A
        // faulty line returns earlier and leaves progress in front of it.
        progress->taken = static_cast<size_t>(p - bytes);
        progress->started = true;
        if (!goOn) return {HeadAnswer::Stopped, 0, HeadFault::None, {}};
    }
}

}  // namespace

bool connectionPersists(const char* value, bool before) {
    // One pass for both words: "close" wins wherever it stands.
    bool close = false;
    bool keep = false;
    forEachListItem(value, [&](const char* item, size_t length) {
        if (length == 5 && strncasecmp(item, "close", 5) == 0) close = true;
        if (length == 10 && strncasecmp(item, "keep-alive", 10) == 0) keep = true;
        // Nothing can override "close", so the walk ends there; after "keep-alive" it must go on.
        return close;
    });
    if (close) return false;
    return keep || before;
}

HeadFault splitRequestLine(const char* line, size_t n, RequestLine* out) {
    const char* first = static_cast<const char*>(memchr(line, ' ', n));
    const char* last = static_cast<const char*>(memrchr(line, ' ', n));
    // No space at all gives null, and a single space is both first and last; either way there is
    // no third part.
    if (first == nullptr || first == last) return HeadFault::NoProtocol;
    if (static_cast<size_t>(last - first - 1) > kMaxTargetBytes) return HeadFault::TargetTooLong;
    out->method = {0, static_cast<size_t>(first - line)};
    // "GET /a HTTP/1.1" has its spaces at 3 and 6: the target is {4, 2} and the version {7, 8}.
    out->target = {static_cast<size_t>(first + 1 - line), static_cast<size_t>(last - first - 1)};
    out->version = {static_cast<size_t>(last + 1 - line), static_cast<size_t>(line + n - last - 1)};
    return readPersistence(last + 1, &out->persistent) ? HeadFault::None : HeadFault::VersionNotNumber;
}

HeadResult parseRequestHead(char* bytes, size_t n, RequestHead* head) {
    // The reset below would lose the caller's field storage, so its pointer and room are carried
    // over with a count of 0.
    FieldList fields{head->fields.lines, head->fields.room, 0};
    *head = RequestHead{};
    head->fields = fields;
    return continueRequestHead(bytes, n, head);
}

HeadResult continueRequestHead(char* bytes, size_t n, RequestHead* head, LineSink sink) {
    auto ends = [](const char* line, size_t length, bool) { return endsRequestHead(line, length); };
    auto take = [&](const char* line, size_t length, bool first) {
        if (first) {
            // Must pass before the split, which takes everything between the outer spaces as the
            // target and would accept extra ones.
            HeadFault why = requestLineCheck(line, length);
            if (why == HeadFault::None) why = splitRequestLine(line, length, &head->start);
            head->keepAlive = head->start.persistent;
            return why;
        }
        if (HeadFault why = fieldLineCheck(line, length); why != HeadFault::None) return why;
        if (!mayBeFactLine(line)) {
            addField(&head->fields, bytes, line, length);
            return HeadFault::None;
        }
        // A line at fault leaves no trace: the head may be read on from it.
        bool framing = false;
        int64_t contentLength = head->contentLength;
        bool chunked = head->chunked;
        HeadFault why = framingLineCheck(line, &contentLength, &chunked, &framing);
        // Run after each framing line, so a length beside chunked is refused whichever of the two
        // came first.
        if (why == HeadFault::None && framing) why = requestFramingCheck(contentLength, chunked);
        if (why != HeadFault::None) return why;
        addField(&head->fields, bytes, line, length);
        head->contentLength = contentLength;
        head->chunked = chunked;
        if (framing) return HeadFault::None;
        const char* value = headerValue(line, "connection:");
        if (!value) value = headerValue(line, "proxy-connection:");
        // The outcome so far is the default for this line, so a value with neither word changes
        // nothing.
        if (value) head->keepAlive = connectionPersists(value, head->keepAlive);
        if (headerValue(line, "upgrade:")) head->upgrade = true;
        return HeadFault::None;
    };
    return readLines(bytes, n, &head->progress, sink, take, ends);
}

bool readStatusLine(const char* line, StatusLine* out) {
    if (strncmp(line, "HTTP/", 5) != 0) return false;
    const char* p = line + 5;
    // The tests run left to right and stop at the first mismatch, so a short line ends them at its
    // NUL and nothing past it is read.
    if (!isdigit(static_cast<unsigned char>(p[0])) || p[1] != '.' || !isdigit(static_cast<unsigned char>(p[2])) ||
        p[3] != ' ')
        return false;
    p += 4;
    for (int i = 0; i < 3; i++)
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    char after = p[3];
    if (after != '\0' && after != ' ' && after != '\r') return false;
    out->version = {0, 8};
    out->status = static_cast<int>(readDecimal(p, 999).value);
    size_t end = strlen(line);
    if (end > 0 && line[end - 1] == '\r') end--;
    // The version takes 8 bytes, a blank 1 and the status 3, so the status ends at 12 and a reason
    // after a blank starts at 13. "HTTP/1.1 200 OK" gives {13, 2}.
    size_t reason = after == ' ' ? 13 : 12;
    out->reason = {reason, end > reason ? end - reason : 0};
    out->http10 = line[5] == '1' && line[7] == '0';
    return true;
}

HeadResult parseResponseHead(char* bytes, size_t n, ResponseHead* head) {
    FieldList fields{head->fields.lines, head->fields.room, 0};
    *head = ResponseHead{};
    head->fields = fields;
    return continueResponseHead(bytes, n, head);
}

HeadResult continueResponseHead(char* bytes, size_t n, ResponseHead* head, LineSink sink) {
    // A response begins with its status line, even an empty one.
    auto ends = [](const char* line, size_t length, bool first) { return !first && endsResponseHead(line, length); };
    auto take = [&](const char* line, size_t length, bool first) {
        if (first) {
            if (!readStatusLine(line, &head->start)) return HeadFault::BadStatusLine;
            // "HTTP/d.d": 1.1 and later keep the connection.
            head->keepAlive = line[5] > '1' || (line[5] == '1' && line[7] >= '1');
            return HeadFault::None;
        }
        // Field lines here do not go through fieldLineCheck, unlike a request's.
        if (!mayBeFactLine(line)) {
            addField(&head->fields, bytes, line, length);
            return HeadFault::None;
        }
        bool framing = false;
        int64_t contentLength = head->contentLength;
        bool chunked = head->chunked;
        // requestFramingCheck is left out on purpose of the rule that a response may carry both a
        // length and chunks; responseBodyKind settles which counts.
        if (HeadFault why = framingLineCheck(line, &contentLength, &chunked, &framing); why != HeadFault::None)
            return why;
        addField(&head->fields, bytes, line, length);
        head->contentLength = contentLength;
        head->chunked = chunked;
        // `framing` is true for Transfer-Encoding as well, so the name is asked again. A length
        // too large to count sets this flag too.
        if (framing && headerValue(line, "content-length:")) head->hasLength = true;
        if (const char* value = headerValue(line, "connection:"))
            head->keepAlive = connectionPersists(value, head->keepAlive);
        if (headerValue(line, "upgrade:")) head->upgrade = true;
        return HeadFault::None;
    };
    return readLines(bytes, n, &head->progress, sink, take, ends);
}

BodyKind requestBodyKind(bool tunnel, bool chunked, int64_t length) {
    if (tunnel) return BodyKind::UntilClose;
    if (chunked) return BodyKind::Chunked;
    // A length of 0 and the -1 of a missing one both mean that no body follows.
    return length > 0 ? BodyKind::Length : BodyKind::None;
}

BodyKind responseBodyKind(int status, bool chunked, int64_t length, bool toHead) {
    // Must come before the next test, since statusHasNoBody covers 100 to 199 and would take 101
    // for an answer without a body.
    if (status == 101) return BodyKind::UntilClose;
    if (statusHasNoBody(status) || toHead) return BodyKind::None;
    if (chunked) return BodyKind::Chunked;
    // Both -1 and kLengthTooLarge are negative and so read until the connection closes, while 0 is
    // a counted, empty body.
    return length >= 0 ? BodyKind::Length : BodyKind::UntilClose;
}

BodyFramer framerFor(BodyKind kind, int64_t length, bool request) {
    // `length` matters for BodyKind::Length alone, and `request` for BodyKind::Chunked alone.
    switch (kind) {
    case BodyKind::Length:
        return BodyFramer::length(length);
    case BodyKind::Chunked:
        return BodyFramer::chunked(request);
    case BodyKind::UntilClose:
        return BodyFramer::untilClose();
    case BodyKind::None:
        break;
    }
    return BodyFramer::none();
}

}  // namespace marrowfen
