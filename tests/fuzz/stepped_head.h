#pragma once
// A head read in pieces, as reads would bring it, must come out as read whole.
#include <cstdint>
#include <cstdlib>

#include "http1/message_head.h"

namespace marrowfen {

// Reads bytes[0, n) into head in pieces of 1 to 16 bytes chosen by seed.
template <typename Head, typename Resume>
HeadResult readInSteps(char* bytes, size_t n, uint32_t seed, Head* head, Resume resume) {
    HeadResult r{HeadAnswer::NeedMore, 0, HeadFault::None, {}};
    for (size_t at = 0; at < n && r.answer == HeadAnswer::NeedMore;) {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % 16;
        if (at > n) at = n;
        r = resume(bytes, at, head, LineSink{});
    }
    return r;
}

// The same, the lines taken dropped from the front after each piece as the
// server drops them; offsets are given back from the start of the bytes.
template <typename Head, typename Resume>
HeadResult readDroppingTaken(char* bytes, size_t n, uint32_t seed, Head* head, Resume resume) {
    HeadResult r{HeadAnswer::NeedMore, 0, HeadFault::None, {}};
    size_t dropped = 0;
    for (size_t at = 0; at < n && r.answer == HeadAnswer::NeedMore;) {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % 16;
        if (at > n) at = n;
        r = resume(bytes + dropped, at - dropped, head, LineSink{});
        if (r.answer == HeadAnswer::NeedMore) {
            dropped += head->progress.taken;
            head->progress.taken = 0;
        }
    }
    if (r.answer == HeadAnswer::Done) r.used += dropped;
    if (r.answer == HeadAnswer::Bad) r.line.at += dropped;
    return r;
}

template <typename Head>
void checkSameHead(const HeadResult& whole, const Head& wholeHead, const HeadResult& steps, const Head& stepsHead) {
    if (whole.answer != steps.answer || whole.fault != steps.fault || whole.used != steps.used ||
        whole.line.at != steps.line.at || whole.line.length != steps.line.length)
        abort();
    if (wholeHead.contentLength != stepsHead.contentLength || wholeHead.chunked != stepsHead.chunked ||
        wholeHead.keepAlive != stepsHead.keepAlive || wholeHead.upgrade != stepsHead.upgrade ||
        wholeHead.fields.count != stepsHead.fields.count)
        abort();
}

}  // namespace marrowfen
