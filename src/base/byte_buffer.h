#pragma once
#include <cstdint>

namespace marrowfen {

// A growable byte queue.
//
//   data[0 .. start)      consumed bytes, dropped at the next compaction
//   data[start .. end)    unread bytes
//   data[end]             always a zero byte after an append, so the unread
//                         bytes can be read as text
//
// Whenever data is non-null: 0 <= start <= end and end + 1 <= capacity.
// An all-zero record is a valid empty buffer without storage; bufferFree is
// the only release.
struct ByteBuffer {
    char* data;
    int32_t end;
    int32_t capacity;
    int32_t start;
};

void bufferReserve(ByteBuffer* b, int32_t n);
void bufferAppend(ByteBuffer* b, const void* bytes, int32_t n);
bool bufferIsEmpty(const ByteBuffer* b);
void bufferAppendUnread(ByteBuffer* dest, const ByteBuffer* source);
int32_t bufferTakeLine(ByteBuffer* source, ByteBuffer* dest);
void bufferFree(ByteBuffer* b);

}  // namespace marrowfen
