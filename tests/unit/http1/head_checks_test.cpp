/*
 * Checks the line-level rules for an HTTP/1 head: which request and field lines are refused and
 * with what words, how the framing lines settle the body's length, and which fields a Connection
 * line takes out of the head. The checkers answer null for a line they take and a fixed text for
 * one they refuse, so the tables pair a line with its expected text. The framing check and the
 * Connection names carry state from one line to the next through the caller's variables. The last
 * test follows that state into a byte buffer, from which the named lines are cut.
 */
#include "http1/head_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowfen {

namespace {

// Lines as the relay hands them over: the line feed cut off, NULs possible.
TEST(HeadChecks, RequestLinesWithMoreThanTheirTwoSpacesAreRefused) {
    // A carriage return that is not the line's last byte outranks the blanks: the row with X: 1
    // has three spaces, yet it is reported as a carriage return. Counting spaces is not enough
    // either, since "GET  HTTP/1.1" has exactly two and is refused for standing side by side, and
    // a tab counts as a blank too.
    struct {
        std::string line;
        const char* why;  // null: taken
    } cases[] = {
        {"GET http://a/ HTTP/1.1\r", nullptr},
        {"GET http://a/ HTTP/1.1", nullptr},
        // Fewer than two spaces are the parser's: it closes without a word.
        {"GET http://a/", nullptr},
        {"GET  http://a/ HTTP/1.1\r", "extra blanks in the request line"},
        {"GET http://a/  HTTP/1.1\r", "extra blanks in the request line"},
        {"GET http://a/b c HTTP/1.1\r", "extra blanks in the request line"},
        {" GET http://a/ HTTP/1.1\r", "extra blanks in the request line"},
        {"GET http://a/ HTTP/1.1 \r", "extra blanks in the request line"},
        {"GET\thttp://a/ HTTP/1.1 x\r", "extra blanks in the request line"},
        {"GET  HTTP/1.1", "extra blanks in the request line"},
        {"GET http://a/\rX: 1 HTTP/1.1\r", "carriage return inside a line"},
        {std::string("GET http://a/\0 HTTP/1.1\r", 24), "NUL in the head"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        // The length goes along with the pointer because a line may hold a NUL. The row with one
        // is built with an explicit length of 24 for the same reason: a plain literal would end at
        // the NUL.
        const char* why = requestLineFault(k.line.data(), k.line.size());
        EXPECT_STREQ(k.why, why);
    }
}

// One carriage return at the end is part of the line ending and is accepted; one anywhere else is
// a fault. Where a line breaks several rules, the table fixes which is named: "no colon at all"
// fails on the blank in its name, while "NoColon", made of token characters alone, is reported for
// the missing colon.
TEST(HeadChecks, FieldLinesMustBeATokenAColonAndAPlainValue) {
    struct {
        std::string line;
        const char* why;
    } cases[] = {
        {"Accept: */*\r", nullptr},
        {"X-A!#$%&'*+-.^_`|~9: v", nullptr},
        {"Empty-Value:", nullptr},
        {"Host : evil\r", "whitespace between a field name and its colon"},
        {"Host\t: evil", "whitespace between a field name and its colon"},
        {" folded continuation\r", "obs-fold line"},
        {"\tfolded", "obs-fold line"},
        {"X-Inj: a\rTransfer-Encoding: chunked\r", "carriage return inside a line"},
        {"\rHost: x", "carriage return inside a line"},
        {std::string("X-Nul: a\0b\r", 11), "NUL in the head"},
        {"Ho\"st: x", "field name outside the token characters"},
        {"X(y): z", "field name outside the token characters"},
        {"\xc3\xa4: umlaut", "field name outside the token characters"},
        {": no name", "empty field name"},
        {"no colon at all\r", "field name outside the token characters"},
        {"NoColon", "header line without a colon"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_STREQ(k.why, fieldLineFault(k.line.data(), k.line.size()));
    }
}

// A head is framed by at most one length (repeated alike) or by chunked alone.
TEST(HeadChecks, FramingLinesSettleOneLengthOrChunked) {
    // The expected length and chunked flag are those at the moment the lines stop, so a refused
    // second line leaves what the first one set: 5 then 6 ends with 5. A length of -1 means none
    // was taken. A number too large to hold is no fault here; it becomes kLengthTooLarge, and a
    // later 6 still counts as differing from it.
    struct {
        std::vector<std::string> lines;
        const char* why;
        int64_t length;
        bool chunked;
    } cases[] = {
        {{"Content-Length: 12\r"}, nullptr, 12, false},
        {{"content-length:\t 0 \r"}, nullptr, 0, false},
        {{"Content-Length: 5\r", "Content-Length: 5"}, nullptr, 5, false},
        {{"Content-Length: 99999999999999999999\r"}, nullptr, kLengthTooLarge, false},
        {{"Transfer-Encoding: chunked\r"}, nullptr, -1, true},
        {{"transfer-encoding:  CHUNKED \r"}, nullptr, -1, true},
        {{"Content-Length: 5\r", "Content-Length: 6\r"}, "differing Content-Length values", 5, false},
        {{"Content-Length: 99999999999999999999\r", "Content-Length: 6\r"},
         "differing Content-Length values",
         kLengthTooLarge,
         false},
        {{"Content-Length: 5, 5\r"}, "Content-Length is not a number", -1, false},
        {{"Content-Length: +5\r"}, "Content-Length is not a number", -1, false},
        {{"Content-Length: 0x10\r"}, "Content-Length is not a number", -1, false},
        {{"Content-Length:\r"}, "Content-Length is not a number", -1, false},
        {{"Transfer-Encoding: xchunked\r"}, "Transfer-Encoding other than chunked", -1, false},
        {{"Transfer-Encoding: chunkedx\r"}, "Transfer-Encoding other than chunked", -1, false},
        {{"Transfer-Encoding: gzip, chunked\r"}, "Transfer-Encoding other than chunked", -1, false},
        {{"Transfer-Encoding: chunked, chunked\r"}, "Transfer-Encoding other than chunked", -1, false},
        {{"Transfer-Encoding: chunked;q=1\r"}, "Transfer-Encoding other than chunked", -1, false},
        {{"Transfer-Encoding: chunked\r", "Transfer-Encoding: chunked\r"}, "more than one Transfer-Encoding", -1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lines.back());
        // These two live across all lines of a case, which is how a second line can be compared
        // with the first.
        int64_t length = -1;
        bool chunked = false;
        const char* why = nullptr;
        for (const std::string& line : k.lines) {
            // Reset for each line, so that the check below proves this very line was recognised as
            // framing, even when its value is refused.
            bool framing = false;
            why = takeFramingLine(line.c_str(), &length, &chunked, &framing);
            EXPECT_TRUE(framing);
            // Stopping at the first fault keeps its text in why; a later line would overwrite it.
            if (why) break;
        }
        EXPECT_STREQ(k.why, why);
        EXPECT_EQ(k.length, length);
        EXPECT_EQ(k.chunked, chunked);
    }
    // Framing starts out true here, so the call has to clear it. The value "5, 6" would be refused
    // if the name were matched by its ending alone.
    int64_t length = -1;
    bool chunked = false, framing = true;
    EXPECT_EQ(nullptr, takeFramingLine("X-Content-Length: 5, 6\r", &length, &chunked, &framing));
    EXPECT_FALSE(framing);
}

// What a Connection line names ends at this hop, in whatever case it came.
TEST(HeadChecks, NamedFieldsLeaveTheHeadAndTheRestKeepsItsBytes) {
    // The names gather in one string over several Connection lines: lower-cased, separated by
    // commas, each held once. The words close and keep-alive are left out, and so are the two
    // framing fields, which a Connection line therefore cannot strip from the head.
    std::string names;
    addConnectionNames(&names, " close, X-Secret ,TE\r");
    addConnectionNames(&names, "keep-alive, x-secret, Upgrade, Content-Length, transfer-encoding");
    EXPECT_EQ("x-secret,te,upgrade", names);
    EXPECT_TRUE(listsName(names, "X-SECRET"));
    // Names match whole, not by their beginning.
    EXPECT_FALSE(listsName(names, "x-secre"));

    // Holds a look-alike name and a line ended by a bare line feed, both of which must come
    // through byte for byte.
    const std::string head =
        "HTTP/1.1 200 OK\r\nX-Secret: 1\r\nx-secret-not: 2\nTE: trailers\r\nUpgrade: h2\r\nAccept: */*\r\n";
    ByteBuffer buffer{};
    bufferAppend(&buffer, head.data(), static_cast<int32_t>(head.size()));
    // The last argument spares a field although the list names it: Upgrade stays, while X-Secret
    // and TE go. The second call below gives no exception, so Upgrade goes as well.
    removeNamedFields(&buffer, names, "upgrade");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nx-secret-not: 2\nUpgrade: h2\r\nAccept: */*\r\n",
              std::string(buffer.data + buffer.start, static_cast<size_t>(buffer.end - buffer.start)));
    removeNamedFields(&buffer, "upgrade,accept");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nx-secret-not: 2\n",
              std::string(buffer.data + buffer.start, static_cast<size_t>(buffer.end - buffer.start)));
    bufferFree(&buffer);
}

}  // namespace

}  // namespace marrowfen
