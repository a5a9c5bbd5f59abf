#pragma once
// What reading on in a head held in a record's input answers, and how the
// bytes read leave that input.
#include <cstdint>

#include "base/byte_buffer.h"
#include "http/after.h"
#include "http1/message_head.h"

namespace marrowfen {

// `complete` once the head's empty line was read (a carriage return before
// its line feed: `carriageReturn`).
struct HeadRead {
    After after;
    bool complete;
    bool carriageReturn;
};

// What one read on in a head gave: the parser's answer about `bytes`.
struct HeadStep {
    HeadResult result;
    const char* bytes;
};

// Reads on in the head at the start of `in` (resume: continueRequestHead or
// continueResponseHead), handing each line taken to act(line, startLine)
// as it is read; act answering false stops the read (HeadAnswer::Stopped).
template <typename Head, typename Resume, typename Act>
HeadStep readOn(ByteBuffer* in, Head* head, Resume resume, Act act) {
    if (bufferIsEmpty(in)) return {{HeadAnswer::NeedMore, 0, HeadFault::None, {}}, nullptr};
    char* bytes = in->data + in->start;
    LineSink sink{&act, [](void* context, char* line, size_t, bool startLine) {
                      return (*static_cast<Act*>(context))(line, startLine);
                  }};
    return {resume(bytes, static_cast<size_t>(in->end - in->start), head, sink), bytes};
}

// The lines read (and acted on) leave the input: what stays is the line
// not yet complete, or what follows the head once it is.
inline HeadRead consumeHead(ByteBuffer* in, HeadProgress* progress, const HeadResult& r) {
    if (r.answer != HeadAnswer::Done) {
        in->start += static_cast<int32_t>(progress->taken);
        progress->taken = 0;
        return {After::Keep, false, false};
    }
    bool carriageReturn = r.used - progress->taken > 1;
    in->start += static_cast<int32_t>(r.used);
    progress->taken = 0;
    return {After::Keep, true, carriageReturn};
}

}  // namespace marrowfen
