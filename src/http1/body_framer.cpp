#include "http1/body_framer.h"

#include <algorithm>
#include <cstring>

namespace marrowfen {

namespace {

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// How much of a request chunk's tail a fault shows.
constexpr size_t kShownTail = 40;

}  // namespace

BodyFramer BodyFramer::length(int64_t n) {
    BodyFramer f;
    f.kind_ = BodyKind::Length;
    f.pending_ = n > 0 ? n : 0;
    f.stage_ = f.pending_ > 0 ? Stage::Data : Stage::Done;
    return f;
}

BodyFramer BodyFramer::chunked(bool request) {
    BodyFramer f;
    f.kind_ = BodyKind::Chunked;
    f.strict_ = request;
    f.stage_ = Stage::SizeLine;
    return f;
}

BodyFramer BodyFramer::untilClose() {
    BodyFramer f;
    f.kind_ = BodyKind::UntilClose;
    f.stage_ = Stage::Data;
    return f;
}

int64_t BodyFramer::bytesLeft() const {
    if (done()) return 0;
    return kind_ == BodyKind::Length ? pending_ : -1;
}

FrameStep BodyFramer::feed(const char* bytes, size_t n) {
    FrameStep step{0, true, FramingFault::None, nullptr, 0, nullptr, 0};
    switch (kind_) {
    case BodyKind::None:
        break;
    case BodyKind::UntilClose:
        step = {n, false, FramingFault::None, nullptr, 0, nullptr, 0};
        break;
    case BodyKind::Length: {
        size_t used = static_cast<size_t>(std::min<int64_t>(pending_, static_cast<int64_t>(n)));
        pending_ -= static_cast<int64_t>(used);
        if (pending_ == 0) stage_ = Stage::Done;
        step = {used, done(), FramingFault::None, nullptr, 0, nullptr, 0};
        break;
    }
    case BodyKind::Chunked:
        step = feedChunks(bytes, n);
        break;
    }
    bodyBytes_ += static_cast<int64_t>(step.used);
    return step;
}

FrameStep BodyFramer::fault(FramingFault why, const char* at, size_t length) const {
    return {0, false, why, held_, std::min(heldLength_, kHeldBytes), at, length};
}

// The size a chunk-size line gives (the held bytes, then n bytes at rest; its
// line feed cut off): hexadecimal digits, then an extension, blanks or the
// carriage return; -1 for anything else. A request's line starts with its
// digits.
int64_t BodyFramer::sizeOfLine(const char* rest, size_t n) const {
    size_t total = heldLength_ + n;
    auto at = [&](size_t i) { return i < heldLength_ ? held_[i] : rest[i - heldLength_]; };
    // A NUL would end the text early for a reader and hide what follows it.
    if (memchr(held_, '\0', heldLength_) || memchr(rest, '\0', n)) return -1;
    size_t i = 0;
    if (!strict_)
        while (i < total && isBlank(at(i))) i++;
    uint64_t value = 0;
    bool any = false;
    for (int digit; i < total && (digit = hexDigit(at(i))) >= 0; i++) {
        any = true;
        if (value <= kMaxBodyLength) value = value * 16 + static_cast<uint64_t>(digit);
    }
    if (!any || value > kMaxBodyLength) return -1;
    while (i < total && isBlank(at(i))) i++;
    if (i == total || at(i) == ';' || (at(i) == '\r' && i + 1 == total)) return static_cast<int64_t>(value);
    return -1;
}

FrameStep BodyFramer::feedChunks(const char* bytes, size_t n) {
    const char* p = bytes;
    const char* end = bytes + n;
    // Only a line carried over from earlier reads can outgrow the limit; one
    // that arrives whole is read by its number alone.
    if (n > 0 && stage_ == Stage::SizeLine && heldLength_ > static_cast<size_t>(kMaxChunkLine))
        return fault(FramingFault::ChunkLineTooLong, p, 0);
    while (p < end && stage_ != Stage::Done) {
        switch (stage_) {
        case Stage::Data: {
            int64_t left = end - p;
            if (pending_ >= left) {
                pending_ -= left;
                p = end;
            } else {
                p += pending_;
                pending_ = 0;
            }
            if (pending_ == 0) stage_ = strict_ ? Stage::DataCr : Stage::SizeLine;
            break;
        }
        case Stage::DataCr:
        case Stage::DataLf:
            if (*p != (stage_ == Stage::DataCr ? '\r' : '\n'))
                return fault(FramingFault::NoCrlfAfterData, p, std::min(static_cast<size_t>(end - p), kShownTail));
            p++;
            stage_ = stage_ == Stage::DataCr ? Stage::DataLf : Stage::SizeLine;
            break;
        case Stage::SizeLine: {
            const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!lf) {
                size_t room = kHeldBytes - std::min(heldLength_, kHeldBytes);
                memcpy(held_ + (kHeldBytes - room), p, std::min(room, static_cast<size_t>(end - p)));
                heldLength_ += static_cast<size_t>(end - p);
                p = end;
                break;
            }
            int64_t size = sizeOfLine(p, static_cast<size_t>(lf - p));
            if (size < 0) return fault(FramingFault::BadChunkSize, p, static_cast<size_t>(lf - p));
            heldLength_ = 0;
            sawSize_ = true;
            dataBytes_ += size;
            p = lf + 1;
            if (size == 0) {
                stage_ = Stage::TrailerLineStart;
            } else {
                pending_ = size + (strict_ ? 0 : 2);
                stage_ = Stage::Data;
            }
            break;
        }
        case Stage::TrailerLineStart:
        case Stage::TrailerInLine:
            // Trailer lines are passed over up to the empty line that ends the body.
            if (*p == '\n') {
                stage_ = stage_ == Stage::TrailerLineStart ? Stage::Done : Stage::TrailerLineStart;
            } else if (*p != '\r') {
                stage_ = Stage::TrailerInLine;
            }
            p++;
            break;
        case Stage::Done:
            break;
        }
    }
    return {static_cast<size_t>(p - bytes), done(), FramingFault::None, nullptr, 0, nullptr, 0};
}

}  // namespace marrowfen
