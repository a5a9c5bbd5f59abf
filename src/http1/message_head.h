#pragma once
// A message head read from the bytes that hold it: the start line, the
// field lines as spans of those bytes, and the facts the framing of its
// body needs. A head that arrives in pieces is read on from where the last
// call stopped (continueRequestHead), so that each line is read once and a
// bad one is found as soon as it is complete.
#include <cstddef>
#include <cstdint>

#include "http1/body_framer.h"
#include "http1/head_checks.h"

namespace marrowfen {

// Bytes of a head: an offset into the bytes given and a length.
struct Span {
    size_t at = 0;
    size_t length = 0;
};

// A field line: the name before its colon (the whole line when there is
// none) and the value, blanks after the colon and the carriage return cut.
struct FieldLine {
    Span name;
    Span value;
};

// Field lines go to storage the caller gives; `count` counts all of them,
// also those beyond `room`.
struct FieldList {
    FieldLine* lines = nullptr;
    size_t room = 0;
    size_t count = 0;
};

// A head that grows past this without ending is garbage (or an attack): it
// is dropped before buffer sizes come near their 32-bit limits.
inline constexpr int32_t kMaxHeadBytes = 1 << 20;

// Stopped: the caller's sink asked to stop after the line it was handed.
enum class HeadAnswer : uint8_t { NeedMore, Done, Bad, Stopped };

// Hears each line a head read takes, once its checks have passed, while it
// is cut at its line feed (n bytes and a NUL), the start line first: the
// caller acts on a head as it is read. Answering false stops the read after
// that line.
struct LineSink {
    void* context = nullptr;
    bool (*take)(void* context, char* line, size_t n, bool startLine) = nullptr;
};

// How far a head read in steps has come: the bytes of the lines taken so
// far (complete, none at fault), and whether the start line is among them.
struct HeadProgress {
    size_t taken = 0;
    bool started = false;
};

struct HeadResult {
    HeadAnswer answer;
    size_t used;      // Done: the head's bytes, its empty line included
    HeadFault fault;  // Bad: why
    Span line;        // Bad: the line at fault, without its line feed (for
                      // HeadTooLong, the unfinished one)
};

// Whether a line (n bytes, its line feed cut off) is the empty line that
// ends a head. A request's is empty or a lone carriage return; for a
// response any line that starts with a carriage return will do.
inline bool endsRequestHead(const char* line, size_t n) { return n == 0 || (n == 1 && line[0] == '\r'); }
inline bool endsResponseHead(const char* line, size_t n) { return n == 0 || line[0] == '\r'; }

// A Connection or Proxy-Connection value on whether the connection stays:
// "close" ends it, "keep-alive" keeps it, anything else leaves `before`.
bool connectionPersists(const char* value, bool before);

struct RequestLine {
    Span method;
    Span target;
    Span version;     // its carriage return included
    bool persistent;  // HTTP/1.1 and later keep the connection unless told otherwise
};
// Splits a request line (n bytes followed by a NUL; a line that
// requestLineCheck refused never gets here) at its first and last space,
// so that a target may itself hold spaces.
HeadFault splitRequestLine(const char* line, size_t n, RequestLine* out);

struct RequestHead {
    RequestLine start{};
    FieldList fields;
    HeadProgress progress;
    int64_t contentLength = -1;  // -1 without one
    bool chunked = false;
    bool keepAlive = false;  // the version, then each Connection and Proxy-Connection line
    bool upgrade = false;    // an Upgrade line came
};
// A client's head from the start of `bytes`. The bytes are left as they came,
// but each line is cut at its line feed while it is read. An empty first
// line is a head of its own, with nothing in it.
HeadResult parseRequestHead(char* bytes, size_t n, RequestHead* head);
// The same for bytes that grew since the last call on this head (the ones
// it took unchanged): the lines it took are not read again. A caller may
// drop the lines taken from the front of its bytes if it takes their length
// off head->progress.taken; spans and the limit then count from the new front.
HeadResult continueRequestHead(char* bytes, size_t n, RequestHead* head, LineSink sink = {});

struct StatusLine {
    Span version;  // "HTTP/x.y"
    int status;
    Span reason;  // what follows the blank after the status, its carriage return cut
    bool http10;
};
// "HTTP/x.y NNN", then the end, a blank or the carriage return (a NUL-ended line).
bool readStatusLine(const char* line, StatusLine* out);
// An interim answer (1xx but 101): the real response head follows it.
inline bool isInterimStatus(int status) { return status >= 100 && status < 200 && status != 101; }
// Answers that never carry a body, whatever their head announces.
inline bool statusHasNoBody(int status) { return status == 304 || status == 204 || (status >= 100 && status <= 199); }

struct ResponseHead {
    StatusLine start{};
    FieldList fields;
    HeadProgress progress;
    int64_t contentLength = -1;  // -1 without one, kLengthTooLarge
    bool hasLength = false;
    bool chunked = false;
    bool keepAlive = false;  // the version, then each Connection line
    bool upgrade = false;    // an Upgrade line came
};
// An origin's head from the start of `bytes`, as parseRequestHead. Only the
// status line and the framing lines are held to a form: the rest is relayed
// as it came.
HeadResult parseResponseHead(char* bytes, size_t n, ResponseHead* head);
HeadResult continueResponseHead(char* bytes, size_t n, ResponseHead* head, LineSink sink = {});

// How the body after a head is framed. A tunnel relays until either side
// ends; a request without length or chunks has none.
BodyKind requestBodyKind(bool tunnel, bool chunked, int64_t length);
// The chunks win over a length; a length too large to count, or none, ends
// with the connection; a switch of protocols relays until either side ends.
BodyKind responseBodyKind(int status, bool chunked, int64_t length, bool toHead);
BodyFramer framerFor(BodyKind kind, int64_t length, bool request);

}  // namespace marrowfen
