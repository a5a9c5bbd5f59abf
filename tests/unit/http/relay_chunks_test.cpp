#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "relay_fixture.h"

namespace marrowfen {

namespace {

// A chunked body with an extension, a chunk whose data holds CR LF, and a
// trailer line.
const std::string kBody =
    "4\r\nWiki\r\n"
    "5;name=value\r\npedia\r\n"
    "E\r\n in\r\n\r\nchunks.\r\n"
    "0\r\n"
    "Trailer: yes\r\n"
    "\r\n";

class Chunks : public RelayPair {
protected:
    void SetUp() override {
        RelayPair::SetUp();
        upstream->framer = BodyFramer::chunked(false);
    }

    void restart() { upstream->framer = BodyFramer::chunked(false); }

    // Feeds the pieces as the relay does; answers the index of the piece
    // after which the body counted as complete, or -1.
    int feed(const std::vector<std::string>& pieces) {
        for (size_t i = 0; i < pieces.size(); i++) {
            EXPECT_EQ(1, trackChunks(upstream, pieces[i].data(), (int32_t)pieces[i].size()));
            if (upstream->framer.done()) return (int)i;
        }
        return -1;
    }
};

TEST_F(Chunks, WholeBodyEndsAtItsLastByte) { EXPECT_EQ(0, feed({kBody})); }

// Two cuts anywhere: inside a size line, inside the CR LF after a chunk's
// data, inside the data, inside the trailer. The body is complete exactly
// with the piece that holds its last byte.
TEST_F(Chunks, EveryPairOfCutsEndsWithTheLastPiece) {
    for (size_t a = 1; a < kBody.size(); a++) {
        for (size_t b = a; b < kBody.size(); b++) {
            restart();
            std::vector<std::string> pieces = {kBody.substr(0, a), kBody.substr(a, b - a), kBody.substr(b)};
            ASSERT_EQ(2, feed(pieces)) << "cuts at " << a << " and " << b;
        }
    }
}

TEST_F(Chunks, BodyWithoutTrailerEndsAtTheEmptyLine) {
    EXPECT_EQ(-1, feed({"3\r\nabc\r\n0\r\n"}));
    EXPECT_EQ(0, feed({"\r\n"}));
}

TEST_F(Chunks, BytesBeforeTheFirstSizeLineComeFromTheHeadEnd) {
    // The head end hands over the first body bytes; later reads carry on.
    EXPECT_EQ(-1, feed({"10\r\n0123456789", "abcdef\r\n"}));
    EXPECT_EQ(0, feed({"0\r\n\r\n"}));
}

TEST_F(Chunks, RecordsWithoutChunkedCodingAreLeftAlone) {
    upstream->framer = BodyFramer::length(7);
    EXPECT_EQ(1, trackChunks(upstream, "zz\r\n", 4));
    EXPECT_EQ(7, upstream->framer.pending());
}

TEST_F(Chunks, ChunkPast2GiBIsCountedOn) {
    EXPECT_EQ(-1, feed({"80000001\r\nab"}));
    // The rest of the chunk's data and the CR LF behind it.
    EXPECT_EQ(INT64_C(0x80000001), upstream->framer.pending());
}

struct BadSizeCase {
    const char* name;
    std::vector<std::string> pieces;
    bool aborted;
};

const BadSizeCase kBadSizes[] = {
    // A size line that arrives whole is read by its number alone, however
    // long its extension or its leading zeros.
    {"a long line in one read is read by its number", {std::string(40, '0') + "1\r\nx\r\n"}, false},
    {"a long extension in one read is ignored", {"1;" + std::string(100, 'e') + "=v\r\nx\r\n"}, false},
    {"a short line split over reads is accepted", {std::string(20, '0'), std::string(20, '0') + "1\r\nx\r\n"}, false},
    // Only what is carried over from an earlier read may not pass 32 bytes.
    {"thirty three carried bytes abort", {std::string(33, '0'), "1\r\nx\r\n"}, true},
    {"an endless line aborts at the next read", {std::string(4000, 'a'), "a"}, true},
    {"a negative size aborts", {"-5\r\nabc"}, true},
    {"a size beyond 64 bits aborts", {"1ffffffffffffffffff\r\nabc"}, true},
    {"a size that is not hexadecimal aborts", {"ZZZZ\r\nabc"}, true},
    {"an empty size line aborts", {"\r\nabc"}, true},
    {"trailing garbage after the number aborts", {"5 x\r\nabcde\r\n"}, true},
    // Read as 0 by some and as 16 by others: the body's end would be in doubt.
    {"a 0x prefix aborts", {"0x10\r\n0123456789abcdef\r\n"}, true},
};

class ChunkSizes : public Chunks, public ::testing::WithParamInterface<BadSizeCase> {};

TEST_P(ChunkSizes, LongOrImpossibleSizeLinesAbortTheTransfer) {
    const BadSizeCase& t = GetParam();
    int answer = 1;
    for (const std::string& piece : t.pieces) {
        if (answer) answer = trackChunks(upstream, piece.data(), (int32_t)piece.size());
    }
    EXPECT_EQ(t.aborted ? 0 : 1, answer);
    if (t.aborted) {
        std::string log = errorLogText();
        EXPECT_NE(std::string::npos, log.find(": aborting: http://example.test/page\nchunknum:")) << log;
        // Whatever the origin sent, the log line holds no raw control bytes.
        for (char ch : log) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << (int)ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkSizes, ::testing::ValuesIn(kBadSizes),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace

}  // namespace marrowfen
