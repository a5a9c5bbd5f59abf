#include "http1/body_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowfen {

namespace {

struct Outcome {
    size_t used = 0;  // body bytes over all pieces
    bool done = false;
    FramingFault fault = FramingFault::None;
    std::string faultBytes;  // held, then this feed's part
    int64_t dataBytes = 0;
};

// Feeds the pieces in turn, as reads would bring them, until the body ends
// or a fault stops it.
Outcome run(BodyFramer framer, const std::vector<std::string>& pieces) {
    Outcome out;
    for (const std::string& piece : pieces) {
        FrameStep step = framer.feed(piece.data(), piece.size());
        if (step.fault != FramingFault::None) {
            out.fault = step.fault;
            out.faultBytes.assign(step.held, step.heldLength);
            out.faultBytes.append(step.at, step.length);
            break;
        }
        EXPECT_LE(step.used, piece.size());
        // Short of the end, every byte fed is the body's.
        if (!step.done) {
            EXPECT_EQ(piece.size(), step.used);
        }
        out.used += step.used;
        if (step.done) {
            out.done = true;
            break;
        }
    }
    out.dataBytes = framer.dataBytes();
    return out;
}

std::string caseName(const char* text) {
    std::string name;
    for (const char* p = text; *p; p++) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (char ch : text) pieces.emplace_back(1, ch);
    return pieces;
}

const std::string kNext = "GET http://example.test/next HTTP/1.1\r\n\r\n";

struct ChunkCase {
    const char* name;
    bool request;
    std::string body;  // kNext follows it
    size_t bodyLength;
    int64_t dataBytes;
};

const ChunkCase kBodies[] = {
    {"plain chunks", true, "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 24, 9},
    {"an extension", true, "5;name=value\r\npedia\r\n0;last\r\n\r\n", 31, 5},
    {"data holding CR LF", false, "E\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n", 24, 14},
    {"trailer lines", false, "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 29, 3},
    {"upper-case digits and leading zeros", true, "00A\r\n0123456789\r\n0\r\n\r\n", 22, 10},
    {"blanks before a response's size", false, " \t3 \r\nabc\r\n0\r\n\r\n", 16, 3},
    {"bare line feeds", true, "3\nabc\r\n0\n\n", 10, 3},
    {"a response's two bytes after the data passed over", false, "3\r\nabcXY0\r\n\r\n", 13, 3},
    {"no chunk before the last", false, "0\r\n\r\n", 5, 0},
};

class Bodies : public ::testing::TestWithParam<ChunkCase> {};

// However the bytes arrive, one read, one byte at a time or cut once
// anywhere: the body ends at the same byte, and what follows is left over.
TEST_P(Bodies, EndAtTheSameByteHoweverTheyArrive) {
    const ChunkCase& k = GetParam();
    const std::string all = k.body + kNext;
    std::vector<std::vector<std::string>> feeds = {{all}, bytewise(all)};
    for (size_t cut = 1; cut < all.size(); cut++) feeds.push_back({all.substr(0, cut), all.substr(cut)});
    for (const auto& pieces : feeds) {
        SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, the first of " << pieces[0].size());
        Outcome out = run(BodyFramer::chunked(k.request), pieces);
        EXPECT_EQ(FramingFault::None, out.fault) << out.faultBytes;
        EXPECT_TRUE(out.done);
        EXPECT_EQ(k.bodyLength, out.used);
        EXPECT_EQ(k.dataBytes, out.dataBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunked, Bodies, ::testing::ValuesIn(kBodies),
                         [](const auto& info) { return caseName(info.param.name); });

struct FaultCase {
    const char* name;
    bool request;
    std::string body;
    FramingFault fault;
    std::string shown;  // the bytes the fault is about
};

const std::string kMaxSize = "100000000000000";  // 2^56

const FaultCase kFaults[] = {
    {"a negative size", false, "-5\r\nabc", FramingFault::BadChunkSize, "-5\r"},
    {"a size past the ceiling", false, "100000000000001\r\n", FramingFault::BadChunkSize, "100000000000001\r"},
    {"a size beyond 64 bits", true, "1ffffffffffffffffff\r\nabc", FramingFault::BadChunkSize, "1ffffffffffffffffff\r"},
    {"no hexadecimal digit", false, "ZZZZ\r\nabc", FramingFault::BadChunkSize, "ZZZZ\r"},
    {"an empty size line", false, "\r\nabc", FramingFault::BadChunkSize, "\r"},
    {"garbage after the number", false, "5 x\r\nabcde\r\n", FramingFault::BadChunkSize, "5 x\r"},
    // Read as 0 by some and as 16 by others: the body's end would be in doubt.
    {"a 0x prefix", true, "0x10\r\n0123456789abcdef\r\n", FramingFault::BadChunkSize, "0x10\r"},
    {"a NUL in the size line", false, std::string("5\0;x\r\nhello\r\n", 13), FramingFault::BadChunkSize,
     std::string("5\0;x\r", 5)},
    {"a carriage return inside the size line", true, "5\r\r\nhello\r\n", FramingFault::BadChunkSize, "5\r\r"},
    {"a blank before a request's size", true, " 5\r\nhello\r\n0\r\n\r\n", FramingFault::BadChunkSize, " 5\r"},
    {"request data without CR LF", true, "5\r\nhelloXX0\r\n\r\n", FramingFault::NoCrlfAfterData, "XX0\r\n\r\n"},
    {"request data with a bare line feed", true, "5\r\nhello\n0\r\n\r\n", FramingFault::NoCrlfAfterData, "\n0\r\n\r\n"},
    {"request data with a bare carriage return", true, "5\r\nhello\r0\r\n\r\n", FramingFault::NoCrlfAfterData,
     "0\r\n\r\n"},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

// A fault is the same fault, about the same bytes, whether the body comes in
// one read or byte by byte.
TEST_P(Faults, StopTheBodyAtTheSameLineHoweverItArrives) {
    const FaultCase& k = GetParam();
    for (const auto& pieces : {std::vector<std::string>{k.body}, bytewise(k.body)}) {
        SCOPED_TRACE(pieces.size());
        Outcome out = run(BodyFramer::chunked(k.request), pieces);
        EXPECT_EQ(k.fault, out.fault);
        EXPECT_FALSE(out.done);
        // Byte by byte, the part after the fault's first byte has not come yet.
        std::string shown =
            pieces.size() == 1 || k.fault != FramingFault::NoCrlfAfterData ? k.shown : k.shown.substr(0, 1);
        EXPECT_EQ(shown, out.faultBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Chunked, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(BodyFramer, TakesAChunkAtTheCeilingAndCountsItsDataOn) {
    BodyFramer framer = BodyFramer::chunked(false);
    const std::string line = kMaxSize + "\r\nab";
    FrameStep step = framer.feed(line.data(), line.size());
    EXPECT_EQ(FramingFault::None, step.fault);
    EXPECT_EQ(line.size(), step.used);
    EXPECT_FALSE(step.done);
    // The rest of the data and the two bytes behind it.
    EXPECT_EQ(static_cast<int64_t>(kMaxBodyLength), framer.pending());
    EXPECT_EQ(static_cast<int64_t>(kMaxBodyLength), framer.dataBytes());
}

// Only a size line carried over from earlier reads is held to the limit; one
// that arrives whole is read by its number alone, however long.
TEST(BodyFramer, RefusesASizeLineCarriedPastTheLimit) {
    struct {
        const char* name;
        std::vector<std::string> pieces;
        FramingFault fault;
        size_t shownLength;
    } cases[] = {
        {"a long line in one read", {std::string(40, '0') + "1\r\nx\r\n0\r\n\r\n"}, FramingFault::None, 0},
        {"a long extension in one read", {"1;" + std::string(100, 'e') + "\r\nx\r\n0\r\n\r\n"}, FramingFault::None, 0},
        {"thirty-two carried bytes", {std::string(32, '0'), "1\r\nx\r\n0\r\n\r\n"}, FramingFault::None, 0},
        {"thirty-three carried bytes", {std::string(33, '0'), "1\r\nx\r\n"}, FramingFault::ChunkLineTooLong, 33},
        {"carried over several reads",
         {"1;", std::string(20, 'e'), std::string(20, 'e'), "\r\n"},
         FramingFault::ChunkLineTooLong,
         42},
        // The log shows 200 bytes and marks the cut: a few more are kept.
        {"an endless line", {std::string(4000, 'a'), "a"}, FramingFault::ChunkLineTooLong, 201},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Outcome out = run(BodyFramer::chunked(true), k.pieces);
        EXPECT_EQ(k.fault, out.fault);
        EXPECT_EQ(k.fault == FramingFault::None, out.done);
        EXPECT_EQ(k.shownLength, out.faultBytes.size());
        std::string carried;
        for (size_t i = 0; i + 1 < k.pieces.size(); i++) carried += k.pieces[i];
        if (k.fault != FramingFault::None) {
            EXPECT_EQ(carried.substr(0, k.shownLength), out.faultBytes);
        }
    }
}

struct KindCase {
    const char* name;
    BodyFramer framer;
    size_t used;  // of kNext's bytes
    bool done;
    int64_t leftAfter;  // bytesLeft() once all is fed
    bool unfinished;
};

const KindCase kKinds[] = {
    {"a length shorter than the bytes", BodyFramer::length(7), 7, true, 0, false},
    {"a length the bytes reach exactly", BodyFramer::length(kNext.size()), kNext.size(), true, 0, false},
    {"a length longer than the bytes", BodyFramer::length(kNext.size() + 5), kNext.size(), false, 5, true},
    {"a length of 0", BodyFramer::length(0), 0, true, 0, false},
    {"no body", BodyFramer::none(), 0, true, 0, false},
    {"until the connection ends", BodyFramer::untilClose(), kNext.size(), false, -1, false},
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

class Kinds : public ::testing::TestWithParam<KindCase> {};

// Whole, byte by byte or cut once anywhere: the same bytes are the body's,
// and the framer counts them and what is still to come alike.
TEST_P(Kinds, CountTheSameHoweverTheBytesArrive) {
    const KindCase& k = GetParam();
    EXPECT_EQ(k.done && k.used == 0, k.framer.done());
    std::vector<std::vector<std::string>> feeds = {{kNext}, bytewise(kNext)};
    for (size_t cut = 1; cut < kNext.size(); cut++) feeds.push_back({kNext.substr(0, cut), kNext.substr(cut)});
    for (const auto& pieces : feeds) {
        SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, the first of " << pieces[0].size());
        BodyFramer framer = k.framer;
        size_t used = 0;
        for (const std::string& piece : pieces) {
            FrameStep step = framer.feed(piece.data(), piece.size());
            EXPECT_EQ(FramingFault::None, step.fault);
            used += step.used;
            EXPECT_EQ(framer.done(), step.done);
        }
        EXPECT_EQ(k.used, used);
        EXPECT_EQ(k.done, framer.done());
        EXPECT_EQ(static_cast<int64_t>(k.used), framer.bodyBytes());
        EXPECT_EQ(k.leftAfter, framer.bytesLeft());
        EXPECT_EQ(k.unfinished, framer.unfinished());
    }
}

INSTANTIATE_TEST_SUITE_P(Framers, Kinds, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return caseName(info.param.name); });

// A chunked body's end is unknown until its last chunk; its count holds the
// framing, its data bytes do not.
TEST(BodyFramer, ChunksCountTheirFramingAndKnowTheirEndOnlyAtIt) {
    BodyFramer framer = BodyFramer::chunked(true);
    const std::string body = "4\r\nWiki\r\n0\r\n\r\n";
    for (size_t i = 0; i + 1 < body.size(); i++) {
        framer.feed(body.data() + i, 1);
        EXPECT_EQ(-1, framer.bytesLeft()) << i;
        EXPECT_TRUE(framer.unfinished()) << i;
    }
    EXPECT_TRUE(framer.feed(body.data() + body.size() - 1, 1).done);
    EXPECT_EQ(0, framer.bytesLeft());
    EXPECT_FALSE(framer.unfinished());
    EXPECT_EQ(static_cast<int64_t>(body.size()), framer.bodyBytes());
    EXPECT_EQ(4, framer.dataBytes());
}

TEST(BodyFramer, AnEndedBodyTakesNothingMore) {
    BodyFramer framer = BodyFramer::chunked(true);
    const std::string body = "0\r\n\r\n";
    EXPECT_TRUE(framer.feed(body.data(), body.size()).done);
    FrameStep again = framer.feed(kNext.data(), kNext.size());
    EXPECT_TRUE(again.done);
    EXPECT_EQ(0u, again.used);
}

}  // namespace

}  // namespace marrowfen
