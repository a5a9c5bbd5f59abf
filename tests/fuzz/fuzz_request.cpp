// Request heads as a browser sends them, through the head parser alone (whole
// and in pieces), and the body behind a head through the framer its facts
// choose.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http1/message_head.h"
#include "stepped_head.h"

namespace marrowfen {

namespace {

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

// What a taken head line is known to be; a line that breaks it would reach
// the origin as something other than what the proxy read.
void checkTakenLine(const char* line, size_t n, bool first) {
    if (memchr(line, '\0', n)) abort();
    const char* cr = static_cast<const char*>(memchr(line, '\r', n));
    if (cr && cr != line + n - 1) abort();
    if (first) {
        size_t spaces = 0;
        for (size_t i = 0; i < n; i++) spaces += line[i] == ' ';
        if (spaces != 2 || isBlank(line[0])) abort();
        return;
    }
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    if (!colon || colon == line || isBlank(line[0]) || isBlank(colon[-1])) abort();
}

void checkSpan(Span span, size_t end) {
    if (span.at > end || span.length > end - span.at) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> bytes(data, data + size);
    FieldLine lines[16];
    RequestHead head;
    head.fields = {lines, 16, 0};
    HeadResult r = parseRequestHead(bytes.data(), size, &head);
    if (size > 0 && memcmp(bytes.data(), data, size) != 0) abort();
    RequestHead stepped;
    checkSameHead(r, head, readInSteps(bytes.data(), size, static_cast<uint32_t>(size), &stepped, continueRequestHead),
                  stepped);
    RequestHead dropping;
    checkSameHead(r, head,
                  readDroppingTaken(bytes.data(), size, static_cast<uint32_t>(size), &dropping, continueRequestHead),
                  dropping);
    // One byte short of the head's end, the answer is to wait.
    size_t settled = r.answer == HeadAnswer::Done ? r.used : r.line.at + r.line.length + 1;
    if (r.answer != HeadAnswer::NeedMore) {
        if (settled > size) abort();
        RequestHead shorter;
        if (parseRequestHead(bytes.data(), settled - 1, &shorter).answer != HeadAnswer::NeedMore) abort();
    }
    if (r.answer == HeadAnswer::Bad) {
        checkSpan(r.line, size);
        if (!faultText(r.fault)) abort();
        return 0;
    }
    if (r.answer != HeadAnswer::Done) return 0;
    // Every line of a taken head keeps to its form; the framing is one way only.
    const char* p = bytes.data();
    for (bool first = true;; first = false) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(bytes.data() + r.used - p)));
        size_t n = static_cast<size_t>(lf - p);
        if (endsRequestHead(p, n)) break;
        checkTakenLine(p, n, first);
        p = lf + 1;
    }
    if (head.chunked && head.contentLength != -1) abort();
    if (head.contentLength < -1 || head.contentLength > static_cast<int64_t>(kMaxBodyLength)) abort();
    for (size_t i = 0; i < head.fields.count && i < head.fields.room; i++) {
        checkSpan(lines[i].name, r.used);
        checkSpan(lines[i].value, r.used);
    }
    bool tunnel = head.start.method.length == 7 && memcmp(bytes.data(), "CONNECT", 7) == 0;
    BodyKind kind = requestBodyKind(tunnel, head.chunked, head.contentLength);
    BodyFramer framer = framerFor(kind, head.contentLength, true);
    FrameStep step = framer.feed(bytes.data() + r.used, size - r.used);
    if (step.used > size - r.used) abort();
    return 0;
}

}  // namespace marrowfen
