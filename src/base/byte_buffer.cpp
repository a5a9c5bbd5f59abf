#include "base/byte_buffer.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/must_alloc.h"

namespace marrowfen {

namespace {

// Once this many bytes have been consumed, the next reserve moves the unread
// bytes to fresh storage instead of growing behind a dead prefix.
constexpr int32_t kCompactAfter = 32000;
constexpr int32_t kCompactSlack = 8196;
constexpr int32_t kFirstStep = 4096;
constexpr int32_t kGrowStep = 32784;

void checkInvariants([[maybe_unused]] const ByteBuffer* b) {
    assert(b->data || (b->end == 0 && b->start == 0 && b->capacity == 0));
    assert(!b->data || (0 <= b->start && b->start <= b->end && b->end + 1 <= b->capacity));
}

// Storage of the first size, kept when freed for the next buffer that
// starts: every exchange starts and frees a few, and blocks of this size
// are too large for the allocator's fast path. Bounded per thread, so
// memory per connection stays what it was.
// Not under AddressSanitizer, which would no longer see a use of freed
// storage.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif
#else
constexpr bool kUnderAsan = false;
#endif
constexpr size_t kSpareBlocks = kUnderAsan ? 0 : 16;

struct SpareBlocks {
    char* blocks[16] = {};
    size_t count = 0;
    ~SpareBlocks() {
        while (count > 0) free(blocks[--count]);
    }
};

thread_local SpareBlocks spare;

// Sizes come from socket reads and header lengths; a sum that no longer fits
// the signed 32-bit fields is as fatal as exhausted memory.
int32_t checkedSize(int64_t size) {
    if (size > INT32_MAX) outOfMemory();
    return static_cast<int32_t>(size);
}

}  // namespace

void bufferReserve(ByteBuffer* b, int32_t n) {
    assert(n >= 0);
    checkInvariants(b);
    if (b->start > kCompactAfter) {
        int32_t unread = b->end - b->start;
        int32_t capacity = checkedSize(int64_t{unread} + n + kCompactSlack);
        char* fresh = static_cast<char*>(mustAlloc(static_cast<size_t>(capacity)));
        memcpy(fresh, b->data + b->start, static_cast<size_t>(unread));
        fresh[unread] = 0;
        free(b->data);
        b->data = fresh;
        b->capacity = capacity;
        b->end = unread;
        b->start = 0;
        return;
    }
    if (b->data && int64_t{b->end} + n + 1 < b->capacity) return;
    int32_t step = (!b->data && n <= kFirstStep - 1) ? kFirstStep : kGrowStep;
    if (!b->data && step == kFirstStep && spare.count > 0) {
        b->data = spare.blocks[--spare.count];
        b->data[0] = 0;
        b->capacity = kFirstStep;
        return;
    }
    int64_t wanted = int64_t{n} + 1;
    int32_t capacity = checkedSize(int64_t{b->capacity} + (step > wanted ? step : wanted));
    b->data = static_cast<char*>(mustRealloc(b->data, static_cast<size_t>(capacity)));
    if (b->capacity == 0) b->data[0] = 0;
    b->capacity = capacity;
    checkInvariants(b);
}

void bufferAppend(ByteBuffer* b, const void* bytes, int32_t n) {
    assert(n >= 0);
    if (n <= 0) return;
    // Rewinding a drained buffer before the reserve reuses its storage from the front and avoids a
    // needless compaction.
    if (b->start == b->end) b->start = b->end = 0;
    bufferReserve(b, n);
    memcpy(b->data + b->end, bytes, static_cast<size_t>(n));
    b->end += n;
    b->data[b->end] = 0;
    checkInvariants(b);
}

bool bufferIsEmpty(const ByteBuffer* b) { return b->start == b->end; }

void bufferAppendUnread(ByteBuffer* dest, const ByteBuffer* source) {
    assert(dest != source);
    if (bufferIsEmpty(source)) return;
    bufferAppend(dest, source->data + source->start, source->end - source->start);
}

// Moves one line without its newline: "ab\ncd" appends "ab", returns 2 and advances start by 3. A
// blank line returns 0 and leaves dest untouched, while -1 means no complete line yet and consumes
// nothing.
int32_t bufferTakeLine(ByteBuffer* source, ByteBuffer* dest) {
    if (bufferIsEmpty(source)) return -1;
    const char* from = source->data + source->start;
    const char* newline =
        static_cast<const char*>(memchr(from, '\n', static_cast<size_t>(source->end - source->start)));
    if (!newline) return -1;
    int32_t length = static_cast<int32_t>(newline - from);
    bufferAppend(dest, from, length);
    source->start += length + 1;
    checkInvariants(source);
    return length;
}

void bufferFree(ByteBuffer* b) {
    if (b->data && b->capacity == kFirstStep && spare.count < kSpareBlocks)
        spare.blocks[spare.count++] = b->data;
    else
        free(b->data);
    b->data = nullptr;
    b->end = b->capacity = b->start = 0;
}

}  // namespace marrowfen
