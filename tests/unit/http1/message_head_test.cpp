/*
 * Runs the request and response head parsers over tables of heads, good and bad, and checks the
 * parts, facts and faults they report. Most tables go through one helper that parses every prefix
 * of the bytes, then reads on from there, and demands the same outcome as a single read of the
 * whole. Results point into the input by offset and length, so they can be checked against an
 * untouched copy. Reading on needs the same head object and the bytes from their start again, with
 * more at the end. Later tests cover line listeners, the size limit, status lines and the choice
 * of body framing.
 */
#include "http1/message_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marrowfen {

namespace {

// A span is an offset and a length, not a pointer, so a span found in one copy of the bytes can be
// read from another. An empty span at 0 gives an empty string.
std::string text(const std::string& bytes, Span span) { return bytes.substr(span.at, span.length); }

// Turns a description into a name GoogleTest accepts, so "a browser's GET" becomes
// a_browser_s_GET. Names within one suite must differ, so two descriptions must not be alike in
// all but punctuation. The cast matters because isalnum is undefined for negative char values.
std::string shownName(const char* description) {
    std::string name;
    for (const char* p = description; *p; p++) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Follows the heads in the tables. It holds a blank line of its own, so a parser that ran past the
// end of a head would find another end here and report the wrong number of bytes used.
const std::string kBody = "body bytes, then GET http://next/ HTTP/1.1\r\n\r\n";

// Compares the facts that request and response heads have in common, which is why it can be one
// template. Of the fields only the count is compared; the start lines differ in type and are left
// to the tests themselves.
template <typename Head>
void expectSameHead(const HeadResult& want, const Head& wantHead, const HeadResult& got, const Head& gotHead) {
    EXPECT_EQ(want.answer, got.answer);
    EXPECT_EQ(want.fault, got.fault);
    EXPECT_EQ(want.used, got.used);
    EXPECT_EQ(want.line.at, got.line.at);
    EXPECT_EQ(want.line.length, got.line.length);
    EXPECT_EQ(wantHead.contentLength, gotHead.contentLength);
    EXPECT_EQ(wantHead.chunked, gotHead.chunked);
    EXPECT_EQ(wantHead.keepAlive, gotHead.keepAlive);
    EXPECT_EQ(wantHead.upgrade, gotHead.upgrade);
    EXPECT_EQ(wantHead.fields.count, gotHead.fields.count);
}

// What a parser says of every prefix of the bytes: nothing but "need more"
// before the answer of the whole, and the same answer from the byte that
// completes it on. Read on from any prefix, or byte by byte, the head comes
// out as read whole. Answers the result for all the bytes.
template <typename Head, typename Parse, typename Resume>
HeadResult parseEveryPrefix(const std::string& bytes, Parse parse, Resume resume) {
    // The parsers take a writable pointer, so they work on a copy, and the original shows
    // afterwards whether every byte is back in place.
    std::string copy = bytes;
    Head whole;
    HeadResult all = parse(copy.data(), copy.size(), &whole);
    EXPECT_EQ(bytes, copy) << "the bytes are left as they came";
    // The number of bytes from which the answer is known. A finished head settles at its last
    // byte, a faulty one at the line feed of its bad line, hence the 1 added for it. With the
    // 24-byte kGet before "NoColon\n", that is 24 + 7 + 1 = 32; with 31 bytes the parser must
    // still ask for more.
    size_t settled = all.answer == HeadAnswer::Done ? all.used : all.line.at + all.line.length + 1;
    // This head is kept over all rounds of the loop and grows by one byte at a time, while the one
    // inside the loop starts anew for each prefix.
    Head bytewise;
    HeadResult stepped{HeadAnswer::NeedMore, 0, HeadFault::None, {}};
    for (size_t n = 0; n < bytes.size(); n++) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        // The parser reads no byte past the n it is given.
        Head head;
        // Starts from a fresh head, so the answer for n bytes rests on those bytes alone.
        HeadResult r = parse(copy.data(), n, &head);
        if (n < settled || all.answer == HeadAnswer::NeedMore) {
            EXPECT_EQ(HeadAnswer::NeedMore, r.answer);
        } else {
            EXPECT_EQ(all.answer, r.answer);
            EXPECT_EQ(all.fault, r.fault);
            EXPECT_EQ(all.used, r.used);
        }
        // Reads on with all the bytes from where the prefix left off. If the prefix was already
        // answered, asking again must give the same answer and must not count the fields twice.
        // The head is passed by reference, so it is compared after the call has filled it. The
        // empty sink means that nobody listens to the lines.
        expectSameHead(all, whole, resume(copy.data(), copy.size(), &head, LineSink{}), head);
        // Once an answer has come, the stepped read stops, so its result is the one given at the
        // first byte that allowed it.
        if (stepped.answer == HeadAnswer::NeedMore) stepped = resume(copy.data(), n, &bytewise, LineSink{});
    }
    // The loop ends one byte short of the whole. A head that needs its very last byte gets it
    // here.
    if (stepped.answer == HeadAnswer::NeedMore) stepped = resume(copy.data(), copy.size(), &bytewise, LineSink{});
    expectSameHead(all, whole, stepped, bytewise);
    EXPECT_EQ(bytes, copy) << "the bytes are left as they came";
    return all;
}

// What one request head must yield. A length of -1 stands for a head without Content-Length.
struct RequestCase {
    const char* name;
    std::string head;
    // The version runs to the end of the line, so it keeps the carriage return when the line ended
    // in CR LF.
    std::string method, target, version;
    // Names keep their case. Values lose the blanks before them and the carriage return after
    // them, but not trailing blanks: "content-length:\t11 \r" gives "11 ".
    std::vector<std::pair<std::string, std::string>> fields;
    int64_t length;
    bool chunked;
    bool keepAlive;
    bool upgrade;
};

// The keepAlive column follows the version first: HTTP/1.1 and later stay open, HTTP/1.0 and
// unknown protocols do not. A Connection or Proxy-Connection line then overrides that, the later
// line winning. An empty first line is a finished head of two bytes with every part empty, not a
// fault.
const RequestCase kRequests[] = {
    {"a browser's GET",
     "GET http://www.example.org/index.html HTTP/1.1\r\nHost: www.example.org\r\nAccept: */*\r\n\r\n",
     "GET",
     "http://www.example.org/index.html",
     "HTTP/1.1\r",
     {{"Host", "www.example.org"}, {"Accept", "*/*"}},
     -1,
     false,
     true,
     false},
    {"HTTP/1.0 kept by Proxy-Connection",
     "GET http://a/ HTTP/1.0\nProxy-Connection: keep-alive\nX-Empty:\n\n",
     "GET",
     "http://a/",
     "HTTP/1.0",
     {{"Proxy-Connection", "keep-alive"}, {"X-Empty", ""}},
     -1,
     false,
     true,
     false},
    {"the last Connection word decides",
     "GET http://a/ HTTP/1.0\r\nConnection: Keep-Alive\r\nProxy-Connection: close\r\n\r\n",
     "GET",
     "http://a/",
     "HTTP/1.0\r",
     {{"Connection", "Keep-Alive"}, {"Proxy-Connection", "close"}},
     -1,
     false,
     false,
     false},
    {"a length said twice alike",
     "POST http://a/form HTTP/1.1\r\nContent-Length: 11\r\ncontent-length:\t11 \r\n\r\n",
     "POST",
     "http://a/form",
     "HTTP/1.1\r",
     {{"Content-Length", "11"}, {"content-length", "11 "}},
     11,
     false,
     true,
     false},
    {"chunks",
     "POST http://a/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
     "POST",
     "http://a/up",
     "HTTP/1.1\r",
     {{"Transfer-Encoding", "chunked"}},
     -1,
     true,
     true,
     false},
    {"a tunnel",
     "CONNECT www.example.org:443 HTTP/1.1\r\nConnection: close\r\n\r\n",
     "CONNECT",
     "www.example.org:443",
     "HTTP/1.1\r",
     {{"Connection", "close"}},
     -1,
     false,
     false,
     false},
    {"a switch of protocols",
     "GET http://a/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
     "GET",
     "http://a/ws",
     "HTTP/1.1\r",
     {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
     -1,
     false,
     true,
     true},
    {"a version past 1.1 and one not HTTP",
     "GET http://a/ HTTP/2.0\r\n\r\n",
     "GET",
     "http://a/",
     "HTTP/2.0\r",
     {},
     -1,
     false,
     true,
     false},
    {"an unknown protocol",
     "GET http://a/ FOO/1.1\r\n\r\n",
     "GET",
     "http://a/",
     "FOO/1.1\r",
     {},
     -1,
     false,
     false,
     false},
    // Nothing in it: the server closes such a client at its next data.
    {"an empty first line", "\r\n", "", "", "", {}, -1, false, false, false},
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, GiveTheirPartsAndFactsAndLeaveTheBodyAlone) {
    const RequestCase& k = GetParam();
    const std::string bytes = k.head + kBody;
    HeadResult r = parseEveryPrefix<RequestHead>(bytes, parseRequestHead, continueRequestHead);
    ASSERT_EQ(HeadAnswer::Done, r.answer) << faultText(r.fault);
    // The used count stops exactly at the head's end, so the body is left for whoever reads next.
    EXPECT_EQ(k.head.size(), r.used);

    std::string copy = bytes;
    FieldLine lines[8];
    RequestHead head;
    // Gives the parser room for eight field lines, with none counted yet. The helper's heads have
    // no such room, so names and values can only be checked in this separate parse.
    head.fields = {lines, 8, 0};
    parseRequestHead(copy.data(), copy.size(), &head);
    EXPECT_EQ(k.method, text(bytes, head.start.method));
    EXPECT_EQ(k.target, text(bytes, head.start.target));
    EXPECT_EQ(k.version, text(bytes, head.start.version));
    // Has to be an assertion that ends the test, since the loop below indexes the array by the
    // expected count.
    ASSERT_EQ(k.fields.size(), head.fields.count);
    for (size_t i = 0; i < k.fields.size(); i++) {
        EXPECT_EQ(k.fields[i].first, text(bytes, lines[i].name));
        EXPECT_EQ(k.fields[i].second, text(bytes, lines[i].value));
    }
    EXPECT_EQ(k.length, head.contentLength);
    EXPECT_EQ(k.chunked, head.chunked);
    EXPECT_EQ(k.keepAlive, head.keepAlive);
    EXPECT_EQ(k.upgrade, head.upgrade);
}

INSTANTIATE_TEST_SUITE_P(Heads, Requests, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return shownName(info.param.name); });

// A request head that must be refused, and the line to be blamed for it. That line is given
// without its line feed but with its carriage return, if it had one.
struct FaultCase {
    const char* name;
    std::string head;
    HeadFault fault;
    std::string line;  // the line at fault
};

const std::string kGet = "GET http://a/ HTTP/1.1\r\n";
const std::string kPost = "POST http://a/p HTTP/1.1\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Where two lines contradict each other, the second is the one at fault, in whichever order they
// come: a length before chunks blames the coding line, chunks before a length blame the length
// line. The ceiling for a length is 2^56, and 72057594037927937 is one more than that. A line with
// fewer than two spaces is refused here, although requestLineFault lets it pass.
const FaultCase kRequestFaults[] = {
    {"fewer than two spaces", "GET http://a/\r\n\r\n", HeadFault::NoProtocol, "GET http://a/\r"},
    {"a doubled space", "GET  http://a/ HTTP/1.1\r\n\r\n", HeadFault::ExtraBlanks, "GET  http://a/ HTTP/1.1\r"},
    {"a target with a space", "GET http://a/b c HTTP/1.1\r\n\r\n", HeadFault::ExtraBlanks,
     "GET http://a/b c HTTP/1.1\r"},
    {"a target too long", "GET http://a/" + std::string(65536, 'a') + " HTTP/1.1\r\n\r\n", HeadFault::TargetTooLong,
     "GET http://a/" + std::string(65536, 'a') + " HTTP/1.1\r"},
    {"a version too long to be a number", "GET http://a/ HTTP/99999999999.1\r\n\r\n", HeadFault::VersionNotNumber,
     "GET http://a/ HTTP/99999999999.1\r"},
    {"a bare carriage return", kGet + "X-A: 1\rContent-Length: 40\r\n\r\n", HeadFault::CrInsideLine,
     "X-A: 1\rContent-Length: 40\r"},
    {"a line that starts with a carriage return", kGet + "\rHost: x\r\n\r\n", HeadFault::CrInsideLine, "\rHost: x\r"},
    {"a NUL", kGet + std::string("X-A: 1\0b\r\n\r\n", 11), HeadFault::NulInHead, std::string("X-A: 1\0b\r", 9)},
    {"an obs-fold line", kGet + "X-A: 1\r\n Content-Length: 40\r\n\r\n", HeadFault::ObsFold, " Content-Length: 40\r"},
    {"a blank before the colon", kGet + "Transfer-Encoding : chunked\r\n\r\n", HeadFault::BlankBeforeColon,
     "Transfer-Encoding : chunked\r"},
    {"a name outside the tokens", kGet + "X\"Host\": evil\r\n\r\n", HeadFault::NameOutsideTokens, "X\"Host\": evil\r"},
    {"an empty name", kGet + ": x\r\n\r\n", HeadFault::EmptyName, ": x\r"},
    {"no colon", kGet + "NoColon\n\n", HeadFault::NoColon, "NoColon"},
    {"a length list", kPost + "Content-Length: 4, 4\r\n\r\n", HeadFault::LengthNotNumber, "Content-Length: 4, 4\r"},
    {"two lengths", kPost + "Content-Length: 0\r\nContent-Length: 44\r\n\r\n", HeadFault::DifferingLengths,
     "Content-Length: 44\r"},
    {"a length past the ceiling", kPost + "Content-Length: 72057594037927937\r\n\r\n", HeadFault::LengthTooLarge,
     "Content-Length: 72057594037927937\r"},
    {"a length, then chunks", kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     HeadFault::LengthAndChunked, "Transfer-Encoding: chunked\r"},
    {"chunks, then a length", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     HeadFault::LengthAndChunked, "Content-Length: 5\r"},
    {"two coding lines", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     HeadFault::SecondTransferEncoding, "Transfer-Encoding: chunked\r"},
    {"a coding list", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeadFault::CodingNotChunked,
     "Transfer-Encoding: gzip, chunked\r"},
};

class RequestFaults : public ::testing::TestWithParam<FaultCase> {};

// The body after the bad head must not change the fault, and no prefix that ends before the bad
// line's line feed may report it.
TEST_P(RequestFaults, AreFoundAtTheirLineHoweverTheBytesArrive) {
    const FaultCase& k = GetParam();
    const std::string bytes = k.head + kBody;
    HeadResult r = parseEveryPrefix<RequestHead>(bytes, parseRequestHead, continueRequestHead);
    ASSERT_EQ(HeadAnswer::Bad, r.answer);
    EXPECT_EQ(k.fault, r.fault) << faultText(r.fault);
    EXPECT_EQ(k.line, text(bytes, r.line));
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestFaults, ::testing::ValuesIn(kRequestFaults),
                         [](const auto& info) { return shownName(info.param.name); });

// The words and statuses the log line and the page carry.
// The lines a reader hears as a head is read: each once, in order, cut at
// its line feed, however the bytes arrive; a stop leaves the read after the
// line, and reading on goes on from the next.
TEST(HeadSinks, HearEachLineOnceInOrderAndMayStop) {
    // The four bytes of "body" are not part of the head, which is why used is expected to be the
    // size less 4. The blank line that ends the head is not among the lines heard.
    const std::string bytes = "GET http://a/ HTTP/1.1\r\nHost: a\r\nX-One: 1\r\nX-Two: 2\r\n\r\nbody";
    const std::vector<std::string> lines = {"GET http://a/ HTTP/1.1\r", "Host: a\r", "X-One: 1\r", "X-Two: 2\r"};
    struct Heard {
        std::vector<std::string> lines;
        std::vector<bool> starts;
        // At this default the count of lines is not reached, so the listener goes on to the end.
        size_t stopAfter = SIZE_MAX;
    };
    // Captures nothing, so that it can become a plain function pointer; its state comes in through
    // context instead.
    auto take = [](void* context, char* line, size_t n, bool startLine) {
        auto* heard = static_cast<Heard*>(context);
        // While the listener runs, a NUL stands where the line feed was, so the line can be read
        // as a C string. The parser restores the line feed afterwards, which the comparison with
        // the original bytes proves.
        EXPECT_EQ('\0', line[n]);
        heard->lines.emplace_back(line, n);
        heard->starts.push_back(startLine);
        // False asks the parser to stop. The test is for equality, so only the line that brings
        // the count to stopAfter stops the read, and the lines after it are taken once reading
        // goes on.
        return heard->lines.size() != heard->stopAfter;
    };
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        SCOPED_TRACE(cut);
        std::string copy = bytes;
        Heard heard;
        RequestHead head;
        LineSink sink{&heard, take};
        HeadResult r = continueRequestHead(copy.data(), cut, &head, sink);
        // For the last four cuts the first call already has the whole head and answers Done, so
        // there is nothing to read on for.
        if (r.answer == HeadAnswer::NeedMore) r = continueRequestHead(copy.data(), copy.size(), &head, sink);
        EXPECT_EQ(HeadAnswer::Done, r.answer);
        EXPECT_EQ(bytes.size() - 4, r.used);
        EXPECT_EQ(lines, heard.lines);
        // The extra parentheses keep the macro from splitting the braced list at its commas. Only
        // the first line is marked as the start line.
        EXPECT_EQ((std::vector<bool>{true, false, false, false}), heard.starts);
        EXPECT_EQ(bytes, copy) << "the line feeds are put back";
    }
    std::string copy = bytes;
    Heard heard;
    // Stops at the Host line. The second call uses the same head and listener, and the full list
    // of lines at the end shows that none was skipped or heard twice.
    heard.stopAfter = 2;
    RequestHead head;
    LineSink sink{&heard, take};
    EXPECT_EQ(HeadAnswer::Stopped, continueRequestHead(copy.data(), copy.size(), &head, sink).answer);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), heard.lines);
    EXPECT_EQ(HeadAnswer::Done, continueRequestHead(copy.data(), copy.size(), &head, sink).answer);
    EXPECT_EQ(lines, heard.lines);
}

TEST(HeadFaults, MapToTheirWordsAndStatus) {
    // A null status means there is no status to answer with. NoProtocol has words all the same,
    // while None has neither.
    struct {
        HeadFault fault;
        const char* text;
        const char* status;
    } cases[] = {
        {HeadFault::None, nullptr, nullptr},
        {HeadFault::NoProtocol, "no protocol in the request line", nullptr},
        {HeadFault::TargetTooLong, "target too long", "414 URI Too Long"},
        {HeadFault::VersionNotNumber, "HTTP version is not a number", "400 Bad Request"},
        {HeadFault::CrInsideLine, "carriage return inside a line", "400 Bad Request"},
        {HeadFault::LengthTooLarge, "Content-Length too large", "400 Bad Request"},
        {HeadFault::LengthAndChunked, "both Content-Length and Transfer-Encoding", "400 Bad Request"},
    };
    for (const auto& k : cases) {
        EXPECT_STREQ(k.text, faultText(k.fault));
        EXPECT_STREQ(k.status, faultStatus(k.fault));
    }
}

// The count goes on past the room: five X- lines and Content-Length make 6, though only the first
// two are stored. A caller must therefore hold its index to the smaller of count and room.
TEST(RequestHeads, CountFieldsBeyondTheRoomGiven) {
    std::string bytes = kGet;
    for (int i = 0; i < 5; i++) bytes += "X-" + std::to_string(i) + ": v\r\n";
    bytes += "Content-Length: 3\r\n\r\n";
    FieldLine lines[2];
    RequestHead head;
    head.fields = {lines, 2, 0};
    ASSERT_EQ(HeadAnswer::Done, parseRequestHead(bytes.data(), bytes.size(), &head).answer);
    EXPECT_EQ(6u, head.fields.count);
    EXPECT_EQ("X-1", text(bytes, lines[1].name));
    // Facts come from every line, stored or not.
    EXPECT_EQ(3, head.contentLength);
}

// A head is dropped once it runs past the limit, whether or not its end
// has come; up to the limit it is waited for.
TEST(Heads, EndWithinTheLimitOrAreTooLong) {
    // One filler line is 10 + 1000 + 2 = 1012 bytes. The loop below stops while the fields are
    // still more than 100 bytes short of the limit, which leaves room for the 24 bytes of kGet and
    // the closing CR LF.
    std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    std::string fields;
    while (fields.size() + filler.size() < static_cast<size_t>(kMaxHeadBytes) - 100) fields += filler;
    // The second row is padded to exactly kMaxHeadBytes and must still be waited for. The last row
    // is complete, but two more fillers add 2024 bytes, more than the gap the loop left, so its
    // end comes too late.
    struct {
        const char* name;
        std::string bytes;
        HeadAnswer answer;
    } cases[] = {
        {"a head just within", kGet + fields + "\r\n", HeadAnswer::Done},
        {"an unfinished head at the limit",
         kGet + fields + std::string(kMaxHeadBytes - kGet.size() - fields.size(), 'x'), HeadAnswer::NeedMore},
        {"an unfinished head past it", kGet + fields + std::string(kMaxHeadBytes, 'x'), HeadAnswer::Bad},
        {"a head that ends past it", kGet + fields + filler + filler + "\r\n", HeadAnswer::Bad},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        RequestHead request;
        HeadResult r = parseRequestHead(k.bytes.data(), k.bytes.size(), &request);
        EXPECT_EQ(k.answer, r.answer);
        EXPECT_EQ(k.answer == HeadAnswer::Bad ? HeadFault::HeadTooLong : HeadFault::None, r.fault);
        // The same fields under a status line. kOk is 7 bytes shorter than kGet, so the response
        // at the limit stays 7 bytes below it. Only the answer is compared here, not the fault.
        std::string response = kOk + k.bytes.substr(kGet.size());
        ResponseHead head;
        EXPECT_EQ(k.answer, parseResponseHead(response.data(), response.size(), &head).answer);
    }
}

// What one response head must yield. For a refused head the facts are those gathered before the
// bad line, so two differing lengths of 3 and 12 leave 3.
struct ResponseCase {
    const char* name;
    std::string head;
    HeadFault fault;  // None: Done
    int status;
    bool http10;
    int64_t length;
    bool hasLength;
    bool chunked;
};

// Responses are held to less than requests. Chunks beside a length are accepted and both facts are
// reported, a length too large to count is passed on as kLengthTooLarge, and field lines without a
// colon or with a blank in the name go through. Contradictory or unreadable framing is still
// refused, as is a status that is not exactly three digits.
const ResponseCase kResponses[] = {
    {"a length", kOk + "Content-Type: text/html\r\nContent-Length: 13\r\n\r\n", HeadFault::None, 200, false, 13, true,
     false},
    {"chunks beside a length", kOk + "Content-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::None, 200,
     false, 50, true, true},
    {"a length too large to count", kOk + "Content-Length: 99999999999999999999\r\n\r\n", HeadFault::None, 200, false,
     kLengthTooLarge, true, false},
    {"neither, from HTTP/1.0", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n", HeadFault::None, 200, true, -1, false,
     false},
    {"a status line without a reason", "HTTP/1.1 304\r\n\r\n", HeadFault::None, 304, false, -1, false, false},
    // Any line that starts with a carriage return ends a response head.
    {"a line of a carriage return and more", kOk + "\rX: y\r\n", HeadFault::None, 200, false, -1, false, false},
    {"lines not held to a form", kOk + "no colon\r\nX Y: z\r\n\r\n", HeadFault::None, 200, false, -1, false, false},
    {"an empty first line", "\r\n" + kOk + "\r\n", HeadFault::BadStatusLine, 0, false, -1, false, false},
    {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", HeadFault::BadStatusLine, 0, false, -1, false, false},
    {"a status run on", "HTTP/1.1 2000\r\n\r\n", HeadFault::BadStatusLine, 0, false, -1, false, false},
    {"no HTTP name", "ICY 200 OK\r\n\r\n", HeadFault::BadStatusLine, 0, false, -1, false, false},
    {"two lengths", kOk + "Content-Length: 3\r\nContent-Length: 12\r\n\r\n", HeadFault::DifferingLengths, 200, false, 3,
     true, false},
    {"another coding", kOk + "Transfer-Encoding: xchunked\r\n\r\n", HeadFault::CodingNotChunked, 200, false, -1, false,
     false},
    {"a length that is no number", kOk + "Content-Length: +5\r\n\r\n", HeadFault::LengthNotNumber, 200, false, -1,
     false, false},
    {"a length list", kOk + "Content-Length: 3, 3\r\n\r\n", HeadFault::LengthNotNumber, 200, false, -1, false, false},
    {"a coding list", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeadFault::CodingNotChunked, 200, false, -1,
     false, false},
    {"two coding lines", kOk + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     HeadFault::SecondTransferEncoding, 200, false, -1, false, true},
    {"a status line without a code", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n", HeadFault::BadStatusLine, 0, false, -1,
     false, false},
};

class Responses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Responses, GiveTheirStatusAndFramingHoweverTheBytesArrive) {
    const ResponseCase& k = GetParam();
    const std::string bytes = k.head + kBody;
    HeadResult r = parseEveryPrefix<ResponseHead>(bytes, parseResponseHead, continueResponseHead);
    std::string copy = bytes;
    ResponseHead head;
    // Parsed once more because the helper answers only the result, not the head it filled.
    parseResponseHead(copy.data(), copy.size(), &head);
    if (k.fault == HeadFault::None) {
        ASSERT_EQ(HeadAnswer::Done, r.answer) << faultText(r.fault);
        EXPECT_EQ(k.head.size(), r.used);
    } else {
        ASSERT_EQ(HeadAnswer::Bad, r.answer);
        EXPECT_EQ(k.fault, r.fault) << faultText(r.fault);
    }
    // After a bad status line the parsed status is left out of the comparison, and those rows hold
    // 0.
    EXPECT_EQ(k.status, k.fault == HeadFault::BadStatusLine ? 0 : head.start.status);
    EXPECT_EQ(k.http10, head.start.http10);
    EXPECT_EQ(k.length, head.contentLength);
    EXPECT_EQ(k.hasLength, head.hasLength);
    EXPECT_EQ(k.chunked, head.chunked);
}

INSTANTIATE_TEST_SUITE_P(Heads, Responses, ::testing::ValuesIn(kResponses),
                         [](const auto& info) { return shownName(info.param.name); });

// Whether the origin keeps its connection, and whether it switches protocols.
TEST(ResponseHeads, SayWhetherTheConnectionStaysOrSwitches) {
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. The last
    // row needs status 101 with both Upgrade and Connection lines to count as a switch.
    struct {
        std::string head;
        bool keepAlive;
        bool upgrade;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false, false},
        {"HTTP/1.0 200 OK\r\n\r\n", false, false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", true, false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true, true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.head);
        ResponseHead head;
        ASSERT_EQ(HeadAnswer::Done, parseResponseHead(k.head.data(), k.head.size(), &head).answer);
        EXPECT_EQ(k.keepAlive, head.keepAlive);
        EXPECT_EQ(k.upgrade, head.upgrade);
    }
}

// The reason is whatever follows the blank after the status, less the carriage return. It may be
// empty, with or without that blank, and blanks inside it are kept as they are: "a  b" keeps both.
TEST(StatusLines, GiveTheirVersionStatusAndReason) {
    struct {
        std::string line;
        const char* version;
        int status;
        const char* reason;
        bool http10;
    } cases[] = {
        {"HTTP/1.1 200 OK\r", "HTTP/1.1", 200, "OK", false},
        {"HTTP/1.0 404 Not Found", "HTTP/1.0", 404, "Not Found", true},
        {"HTTP/1.1 304\r", "HTTP/1.1", 304, "", false},
        {"HTTP/1.1 204 \r", "HTTP/1.1", 204, "", false},
        {"HTTP/2.0 599 a  b\r", "HTTP/2.0", 599, "a  b", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        StatusLine start{};
        // The line goes in without a length, so it has to end in a NUL, which c_str() provides.
        ASSERT_TRUE(readStatusLine(k.line.c_str(), &start));
        EXPECT_EQ(k.version, text(k.line, start.version));
        EXPECT_EQ(k.status, start.status);
        EXPECT_EQ(k.reason, text(k.line, start.reason));
        EXPECT_EQ(k.http10, start.http10);
    }
}

// The kinds are worked out while the table is built, so the loop only compares. For a request the
// arguments are tunnel, chunked and length; for a response they are status, chunked, length and
// whether it answers HEAD. A length of -1 means none was given. The order of precedence shows in
// the rows: a tunnel wins over its framing lines, and 101 means until close even with chunks,
// while 204, 304 and answers to HEAD have no body whatever their framing lines say.
TEST(BodyKinds, FollowFromTheHead) {
    struct {
        const char* name;
        BodyKind kind;
        BodyKind expected;
    } cases[] = {
        {"a request with a length", requestBodyKind(false, false, 5), BodyKind::Length},
        {"a request with a length of 0", requestBodyKind(false, false, 0), BodyKind::None},
        {"a request with neither", requestBodyKind(false, false, -1), BodyKind::None},
        {"a chunked request", requestBodyKind(false, true, -1), BodyKind::Chunked},
        {"a tunnel", requestBodyKind(true, true, 5), BodyKind::UntilClose},
        {"a response with a length", responseBodyKind(200, false, 5, false), BodyKind::Length},
        {"chunks win over a length", responseBodyKind(200, true, 5, false), BodyKind::Chunked},
        {"a response with neither", responseBodyKind(200, false, -1, false), BodyKind::UntilClose},
        {"a length too large", responseBodyKind(200, false, kLengthTooLarge, false), BodyKind::UntilClose},
        {"204 with a length", responseBodyKind(204, false, 5, false), BodyKind::None},
        {"304 with chunks", responseBodyKind(304, true, -1, false), BodyKind::None},
        {"an interim answer", responseBodyKind(100, false, -1, false), BodyKind::None},
        {"the answer to HEAD", responseBodyKind(200, false, 1000, true), BodyKind::None},
        {"a switch of protocols", responseBodyKind(101, true, 5, false), BodyKind::UntilClose},
    };
    for (const auto& k : cases) EXPECT_EQ(k.expected, k.kind) << k.name;
    EXPECT_TRUE(isInterimStatus(100));
    // Unlike 100, status 101 is final: no further response head follows it, because the connection
    // changes protocol.
    EXPECT_FALSE(isInterimStatus(101));
    EXPECT_EQ(BodyKind::Chunked, framerFor(BodyKind::Chunked, -1, true).kind());
    // Before any byte is fed, the whole length of 7 is still to come.
    EXPECT_EQ(7, framerFor(BodyKind::Length, 7, false).pending());
}

}  // namespace

}  // namespace marrowfen
