#pragma once
// Where a message body ends. Fed the bytes that follow a head as they
// arrive, it tells how many of them are the body's (data and framing) and
// when the body is complete; the rest belongs to the next message. It keeps
// no bytes but a few of an unfinished chunk-size line, so that a fault can
// be shown as it came.
#include <cstddef>
#include <cstdint>

#include "http1/head_checks.h"

namespace marrowfen {

// The longest unfinished chunk-size line carried from one read to the next.
inline constexpr int32_t kMaxChunkLine = 32;

enum class BodyKind : uint8_t {
    None,        // no body: done at once
    Length,      // a Content-Length
    Chunked,     // chunks, the last of size 0, then trailer lines
    UntilClose,  // ends with the connection
};

enum class FramingFault : uint8_t {
    None,
    ChunkLineTooLong,  // more than kMaxChunkLine bytes carried over
    BadChunkSize,      // not hexadecimal digits then an extension, blanks or CR
    NoCrlfAfterData,   // a request chunk's data not followed by CR LF
};

struct FrameStep {
    size_t used;  // of the bytes fed, how many are the body's
    bool done;    // the body ended inside them (or had ended before)
    FramingFault fault;
    // The bytes the fault is about: those held from earlier feeds, then
    // `length` bytes of this feed from `at`.
    const char* held;
    size_t heldLength;
    const char* at;
    size_t length;
};

class BodyFramer {
public:
    // A framer made with {} has no body to frame.
    static BodyFramer none() { return BodyFramer{}; }
    static BodyFramer length(int64_t n);
    // A request's chunks are read strictly: no blank before the size and
    // CR LF after each chunk's data. A response's two bytes after the data
    // are passed over, as clients do.
    static BodyFramer chunked(bool request);
    static BodyFramer untilClose();

    FrameStep feed(const char* bytes, size_t n);

    BodyKind kind() const { return kind_; }
    bool done() const { return stage_ == Stage::Done; }
    // Of a chunked body: whether a size line was read, and the sum of the
    // sizes read so far (the data without its framing).
    bool sawChunkSize() const { return sawSize_; }
    int64_t dataBytes() const { return dataBytes_; }
    // Bytes still to come before the next thing to look at: the rest of a
    // length, or of a chunk's data (and for a response the two bytes after it).
    int64_t pending() const { return pending_; }
    // All bytes taken as the body's so far, framing included.
    int64_t bodyBytes() const { return bodyBytes_; }
    // Bytes still to come before the body ends, or -1 while that is not
    // known (until close, or chunks not yet ended).
    int64_t bytesLeft() const;
    // A length or chunks that were announced and have not all come.
    bool unfinished() const { return (kind_ == BodyKind::Length || kind_ == BodyKind::Chunked) && !done(); }

private:
    enum class Stage : uint8_t { SizeLine, Data, DataCr, DataLf, TrailerLineStart, TrailerInLine, Done };

    FrameStep feedChunks(const char* bytes, size_t n);
    int64_t sizeOfLine(const char* rest, size_t n) const;
    FrameStep fault(FramingFault why, const char* at, size_t length) const;

    BodyKind kind_ = BodyKind::None;
    Stage stage_ = Stage::Done;
    bool strict_ = false;
    bool sawSize_ = false;
    int64_t pending_ = 0;
    int64_t dataBytes_ = 0;
    int64_t bodyBytes_ = 0;
    // The start of an unfinished size line as received, beyond the limit
    // only as far as a log line shows it; heldLength_ counts all of it.
    static constexpr size_t kHeldBytes = 201;
    char held_[kHeldBytes] = {};
    size_t heldLength_ = 0;
};

}  // namespace marrowfen
