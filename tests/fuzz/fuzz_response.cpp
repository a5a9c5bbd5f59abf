// Response heads as an origin sends them, through the head parser alone (whole
// and in pieces), and the body behind a head through the framer its facts
// choose. The first byte says whether the request was HEAD.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http1/message_head.h"
#include "stepped_head.h"

namespace marrowfen {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool toHead = (data[0] & 8) != 0;
    std::vector<char> bytes(data + 1, data + size);
    size_t n = size - 1;
    FieldLine lines[16];
    ResponseHead head;
    head.fields = {lines, 16, 0};
    HeadResult r = parseResponseHead(bytes.data(), n, &head);
    if (n > 0 && memcmp(bytes.data(), data + 1, n) != 0) abort();
    ResponseHead stepped;
    checkSameHead(r, head, readInSteps(bytes.data(), n, data[0], &stepped, continueResponseHead), stepped);
    ResponseHead dropping;
    checkSameHead(r, head, readDroppingTaken(bytes.data(), n, data[0], &dropping, continueResponseHead), dropping);
    size_t settled = r.answer == HeadAnswer::Done ? r.used : r.line.at + r.line.length + 1;
    if (r.answer != HeadAnswer::NeedMore) {
        if (settled > n) abort();
        ResponseHead shorter;
        if (parseResponseHead(bytes.data(), settled - 1, &shorter).answer != HeadAnswer::NeedMore) abort();
    }
    if (r.answer != HeadAnswer::Done) return 0;
    if (head.start.status < 0 || head.start.status > 999) abort();
    // The reason lies within the status line.
    const char* lf = static_cast<const char*>(memchr(bytes.data(), '\n', n));
    if (!lf || head.start.reason.at + head.start.reason.length > static_cast<size_t>(lf - bytes.data())) abort();
    if (head.hasLength != (head.contentLength != -1)) abort();
    for (size_t i = 0; i < head.fields.count && i < head.fields.room; i++) {
        if (lines[i].name.at + lines[i].name.length > r.used || lines[i].value.at + lines[i].value.length > r.used)
            abort();
    }
    BodyKind kind = responseBodyKind(head.start.status, head.chunked, head.contentLength, toHead);
    if (kind == BodyKind::Length && head.contentLength < 0) abort();
    BodyFramer framer = framerFor(kind, head.contentLength, false);
    FrameStep step = framer.feed(bytes.data() + r.used, n - r.used);
    if (step.used > n - r.used) abort();
    if (kind == BodyKind::None && (step.used != 0 || !step.done)) abort();
    return 0;
}

}  // namespace marrowfen
