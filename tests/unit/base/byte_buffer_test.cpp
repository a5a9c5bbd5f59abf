/*
 * Pins down the storage rules of ByteBuffer: when it allocates, by how much it grows, when it
 * moves unread bytes to the front, and how lines and unread parts are copied out. Unread data lies
 * between start and end, and the tests advance start by hand to play the consumer. The exact
 * capacities are part of what is checked, so a change to the growth steps must change the tables
 * here too.
 */
#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen {

namespace {

std::string unread(const ByteBuffer& b) {
    return b.data ? std::string(b.data + b.start, static_cast<size_t>(b.end - b.start)) : "";
}

// Frees the storage even when an ASSERT leaves the test early. Do not copy it, because both copies
// would then free the same storage.
struct Buffer {
    ByteBuffer b{};
    ~Buffer() { bufferFree(&b); }
    void append(const std::string& s) { bufferAppend(&b, s.data(), static_cast<int32_t>(s.size())); }
};

TEST(ByteBufferTest, AppendingNothingMakesNoStorage) {
    Buffer buf;
    bufferAppend(&buf.b, "x", 0);
    EXPECT_EQ(buf.b.data, nullptr);
    EXPECT_EQ(buf.b.capacity, 0);
    EXPECT_TRUE(bufferIsEmpty(&buf.b));
}

TEST(ByteBufferTest, FirstAppendCapacity) {
    const struct {
        int32_t n;
        // One byte is kept for the terminator. 4095 + 1 just fits the first size of 4096; 4096 + 1
        // does not and moves to 32784; 40000 + 1 exceeds that too and is allocated exactly.
        int32_t capacity;
    } cases[] = {{1, 4096}, {10, 4096}, {4095, 4096}, {4096, 32784}, {5000, 32784}, {40000, 40001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Buffer buf;
        buf.append(std::string(static_cast<size_t>(c.n), 'x'));
        EXPECT_EQ(buf.b.capacity, c.capacity);
        EXPECT_EQ(buf.b.end, c.n);
        EXPECT_EQ(buf.b.data[buf.b.end], 0);
    }
}

// With storage of capacity C, growth happens once end + n + 1 reaches C, by
// the larger of 32784 and n + 1.
TEST(ByteBufferTest, GrowthOfExistingStorage) {
    const struct {
        int32_t filled, n, capacity;
    } cases[] = {
        {4000, 94, 4096},           // end + n + 1 == 4095: still fits
        {4000, 95, 4096 + 32784},   // reaches C exactly
        {10, 50000, 4096 + 50001},  // n + 1 exceeds the step
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Buffer buf;
        buf.append(std::string(static_cast<size_t>(c.filled), 'a'));
        ASSERT_EQ(buf.b.capacity, 4096);
        buf.append(std::string(static_cast<size_t>(c.n), 'b'));
        EXPECT_EQ(buf.b.capacity, c.capacity);
        EXPECT_EQ(buf.b.end, c.filled + c.n);
        EXPECT_EQ(buf.b.data[buf.b.end], 0);
        // The bytes on both sides of the seam show that growing kept the old content and added the
        // new right behind it.
        EXPECT_EQ(buf.b.data[c.filled - 1], 'a');
        EXPECT_EQ(buf.b.data[c.filled], 'b');
    }
}

TEST(ByteBufferTest, CompactsOnceMoreThan32000BytesAreConsumed) {
    Buffer buf;
    buf.append(std::string(32001, 'a') + "0123456789");
    buf.b.start = 32001;
    // The 32011 bytes held leave room for one more in 32784, so only the consumed part triggers
    // this. The 10 unread bytes move to new storage of 10 + 1 + 8196 = 8207.
    bufferReserve(&buf.b, 1);
    EXPECT_EQ(buf.b.capacity, 10 + 1 + 8196);
    EXPECT_EQ(buf.b.start, 0);
    EXPECT_EQ(buf.b.end, 10);
    EXPECT_EQ(unread(buf.b), "0123456789");
    EXPECT_EQ(buf.b.data[10], 0);

    // Exactly 32000 consumed is not yet enough.
    Buffer kept;
    kept.append(std::string(32010, 'a'));
    kept.b.start = 32000;
    int32_t capacity = kept.b.capacity;
    bufferReserve(&kept.b, 1);
    EXPECT_EQ(kept.b.start, 32000);
    EXPECT_EQ(kept.b.capacity, capacity);
}

TEST(ByteBufferTest, DrainedBufferRefillsFromTheFront) {
    Buffer buf;
    buf.append("hello");
    char* storage = buf.b.data;
    // Everything is consumed, so the next append resets both positions to 0 and reuses the
    // storage. The terminator has to overwrite the first "l" of "hello" for the string comparison
    // to hold.
    buf.b.start = buf.b.end;
    buf.append("ab");
    EXPECT_EQ(buf.b.data, storage);
    EXPECT_EQ(buf.b.start, 0);
    EXPECT_EQ(buf.b.end, 2);
    EXPECT_STREQ(buf.b.data, "ab");
}

// The read path fills storage directly after reserving its read size.
TEST(ByteBufferTest, DirectFillingLeavesRoomForTheTerminator) {
    Buffer buf;
    bufferReserve(&buf.b, 4000);
    ASSERT_NE(buf.b.data, nullptr);
    int32_t room = buf.b.capacity - buf.b.end - 1;
    EXPECT_GE(room, 4000);
    // This is the last byte of the storage, the most a reader may reach after filling all the
    // room.
    buf.b.data[buf.b.end + room] = 0;
    buf.b.end += room;
    EXPECT_LT(buf.b.end, buf.b.capacity);
}

TEST(ByteBufferTest, TakeLine) {
    const struct {
        // The line feed is removed but a carriage return stays, hence 4 for "abc\r". An empty line
        // answers 0, while -1 means that no line feed has arrived and nothing was taken.
        const char* input;
        int32_t length;
        const char* line;
        const char* rest;
    } cases[] = {
        {"abc\r\ndef", 4, "abc\r", "def"},      {"\n", 0, "", ""}, {"\nGET", 0, "", "GET"},
        {"no line end", -1, "", "no line end"}, {"", -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Buffer source, line;
        source.append(c.input);
        EXPECT_EQ(bufferTakeLine(&source.b, &line.b), c.length);
        EXPECT_EQ(unread(line.b), c.line);
        EXPECT_EQ(unread(source.b), c.rest);
    }
}

TEST(ByteBufferTest, TakeLineKeepsAnIncompleteTail) {
    Buffer source, line;
    source.append("abc\r\ndef");
    ASSERT_EQ(bufferTakeLine(&source.b, &line.b), 4);
    // Emptied first so that the null check below proves a failed take leaves the target without
    // storage.
    bufferFree(&line.b);
    EXPECT_EQ(bufferTakeLine(&source.b, &line.b), -1);
    EXPECT_EQ(unread(source.b), "def");
    EXPECT_EQ(line.b.data, nullptr);
    source.append("\n");
    EXPECT_EQ(bufferTakeLine(&source.b, &line.b), 3);
    EXPECT_EQ(unread(line.b), "def");
}

TEST(ByteBufferTest, AppendUnread) {
    Buffer empty, dest;
    bufferAppendUnread(&dest.b, &empty.b);
    EXPECT_EQ(dest.b.data, nullptr);

    Buffer source;
    source.append("xxabc");
    source.b.start = 2;
    dest.append("1");
    bufferAppendUnread(&dest.b, &source.b);
    EXPECT_EQ(unread(dest.b), "1abc");
    // The source is only read: its position stays, and the two consumed bytes before it are not
    // copied.
    EXPECT_EQ(source.b.start, 2);
    EXPECT_EQ(unread(source.b), "abc");
}

TEST(ByteBufferTest, FreeZeroesEveryField) {
    Buffer buf;
    buf.append("abc");
    buf.b.start = 1;
    bufferFree(&buf.b);
    EXPECT_EQ(buf.b.data, nullptr);
    EXPECT_EQ(buf.b.end, 0);
    EXPECT_EQ(buf.b.capacity, 0);
    EXPECT_EQ(buf.b.start, 0);
    // Freeing again must be harmless, as the destructor does it once more.
    bufferFree(&buf.b);
}

}  // namespace

namespace {

// A size that no longer fits the signed 32-bit fields ends the process like
// exhausted memory instead of wrapping into a small allocation.
TEST(ByteBufferDeathTest, OversizedReserveIsOutOfMemory) {
    // The sum 3 + 2147483645 + 1 is 2 above INT32_MAX. The statement runs in a child process, so
    // its exit with code 1 does not end the test run.
    EXPECT_EXIT(
        {
            Buffer buf;
            buf.append("abc");
            bufferReserve(&buf.b, INT32_MAX - 2);
        },
        testing::ExitedWithCode(1), "^[0-9a-f]{8}:Out of memory\n$");
}

}  // namespace

}  // namespace marrowfen
