// Message bodies after a head, through the body framer alone. The first byte
// chooses a request's or a response's rules and how the rest is cut into
// reads; the answer must be the same for the whole and for the pieces,
// unless a size line was carried past its limit. A length and the
// connection's end frame the same bytes too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http1/body_framer.h"

namespace marrowfen {

namespace {

struct Outcome {
    size_t used = 0;
    bool done = false;
    FramingFault fault = FramingFault::None;
    int64_t dataBytes = 0;
    int64_t bodyBytes = 0;
    int64_t left = 0;
};

Outcome feedAll(BodyFramer framer, const char* bytes, size_t size, uint8_t cuts) {
    Outcome out;
    uint32_t next = cuts;
    for (size_t at = 0; at < size || (size == 0 && at == 0);) {
        // Piece lengths from 1 to 16, or the whole when cuts is 0.
        next = next * 1103515245u + 12345u;
        size_t piece = cuts == 0 ? size : 1 + (next >> 16) % 16;
        if (piece > size - at) piece = size - at;
        FrameStep step = framer.feed(bytes + at, piece);
        if (step.used > piece || step.heldLength > 201) abort();
        if (step.fault != FramingFault::None) {
            out.fault = step.fault;
            break;
        }
        if (!step.done && step.used != piece) abort();
        out.used += step.used;
        if (step.done) {
            out.done = true;
            break;
        }
        if (piece == 0) break;
        at += piece;
    }
    out.dataBytes = framer.dataBytes();
    out.bodyBytes = framer.bodyBytes();
    out.left = framer.bytesLeft();
    // The count is of what was taken; an end is known once reached.
    if (out.fault == FramingFault::None && out.bodyBytes != static_cast<int64_t>(out.used)) abort();
    bool framed = framer.kind() != BodyKind::UntilClose;
    if (framed && (out.done != framer.done() || (out.done && out.left != 0) || framer.unfinished() == out.done))
        abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool request = data[0] & 1;
    uint8_t cuts = static_cast<uint8_t>(data[0] | 1);
    const char* body = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    Outcome whole = feedAll(BodyFramer::chunked(request), body, n, 0);
    Outcome pieces = feedAll(BodyFramer::chunked(request), body, n, cuts);
    if (whole.fault == FramingFault::ChunkLineTooLong) abort();  // nothing is carried in one read
    if (pieces.fault != FramingFault::ChunkLineTooLong &&
        (whole.fault != pieces.fault || whole.done != pieces.done ||
         (whole.fault == FramingFault::None && (whole.used != pieces.used || whole.dataBytes != pieces.dataBytes)))) {
        fprintf(stderr, "whole: fault %d done %d used %zu data %lld; pieces: fault %d done %d used %zu data %lld\n",
                static_cast<int>(whole.fault), whole.done, whole.used, static_cast<long long>(whole.dataBytes),
                static_cast<int>(pieces.fault), pieces.done, pieces.used, static_cast<long long>(pieces.dataBytes));
        abort();
    }
    // A chunked body ends with the line feed of its empty line.
    if (whole.done && (whole.used < 3 || body[whole.used - 1] != '\n')) abort();
    // A length frames exactly its bytes, and knows what is left of a longer one.
    Outcome length = feedAll(BodyFramer::length(static_cast<int64_t>(n / 2)), body, n, cuts);
    if (length.used != n / 2 || !length.done) abort();
    Outcome longer = feedAll(BodyFramer::length(static_cast<int64_t>(n) + 3), body, n, cuts);
    if (longer.used != n || longer.done || longer.left != 3) abort();
    // Until the connection ends every byte is the body's, and its end unknown.
    Outcome all = feedAll(BodyFramer::untilClose(), body, n, cuts);
    if (all.used != n || all.done || all.left != -1 || all.bodyBytes != static_cast<int64_t>(n)) abort();
    return 0;
}

}  // namespace marrowfen
