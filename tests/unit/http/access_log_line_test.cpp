/*
 * Tests the access log from the text of one line up to the file and the counters. A sample
 * exchange is built once per test and each table case changes just the parts it is about. The
 * formatting tests compare strings and need no file; the writing tests open real logs in a
 * directory, call writeAccessLogLine and then read the files or the server's statistics. Those
 * tests share the fixture's server, which the exchange points to, so the exchange has to go first
 * at the end.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/byte_buffer.h"
#include "http/access_log_line.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/admin/error_log_test_dir.h"
#include "unit/support/framed_body.h"

namespace marrowfen {

namespace {

// A finished exchange: a client at 192.168.1.20:51234 fetched a page from
// 10.0.0.5 in 1.5 seconds; the line is due at 0x5f5e1000 seconds.
constexpr TimeMs kNow{0x5f5e1000, 200};

// Owns the connection and its url, which is a heap copy because setUrl and the destructor free it.
// The method is a literal and is not freed. The server is borrowed and must outlive the object.
struct LoggedExchange {
    UpstreamConnection* c;

    explicit LoggedExchange(ServerState* server) : c(new UpstreamConnection()) {
        c->server = server;
        c->flags = CF_SERVER_SIDE;
        c->remoteAddr = ipv4Address(inet_addr("192.168.1.20"));
        // In host byte order, unlike targetPort below, which is stored in network order.
        c->remotePort = 51234;
        c->url = strdup("http://h.example/a/b.html");
        c->method = "GET";
        c->status = 200;
        c->targetAddr = ipv4Address(inet_addr("10.0.0.5"));
        c->targetPort = htons(80);
        // A body that runs until the connection closes has no announced length, so 1234 bytes
        // count as complete.
        c->framer = framedAfter(BodyFramer::untilClose(), 1234);
        // Two seconds back but at 700 ms, against 200 ms in kNow: 2000 - 700 + 200 = 1500 ms,
        // logged as 1.500.
        c->startTime = TimeMs{kNow.sec - 2, 700};
    }
    ~LoggedExchange() {
        free(c->url);
        delete c;
    }
    void setUrl(const char* url) {
        free(c->url);
        c->url = strdup(url);
    }
};

// The ten tab-separated fields of the unchanged exchange. The time is in hex seconds without the
// milliseconds, the fourth field is empty because no user is authenticated, and the target is
// shown without its port on a direct fetch.
const std::string kPlainLine =
    "5f5e1000\tnone\t192.168.1.20:51234\t\t1234\t1.500\t200\tGET\t10.0.0.5\thttp://h.example/a/b.html\n";

// One change to the sample exchange and the full line expected from it. The name also becomes the
// test's name, so it must be unique in the table and made of letters, digits or underscores.
struct LineCase {
    const char* name;
    std::function<void(LoggedExchange&)> change;
    std::string line;
};

// Lets GoogleTest show the case's name in its output. It is found by argument-dependent lookup, so
// it has to stay in the namespace of LineCase.
void PrintTo(const LineCase& lc, std::ostream* os) { *os << lc.name; }

class AccessLogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(AccessLogLineTest, FormatsTheTenFields) {
    // Declared before the exchange, which keeps a pointer to it and is destroyed first.
    ServerState server{};
    LoggedExchange ex(&server);
    GetParam().change(ex);
    EXPECT_EQ(formatAccessLogLine(ex.c, kNow), GetParam().line);
}

// Returns the plain line with one field replaced; fields count from 1. For field 3 the loop steps
// past two tabs, then the text up to the next tab is exchanged. Field 10 ends at the newline,
// which is kept. An empty field such as the fourth has begin equal to end, so the value is simply
// inserted.
std::string withField(int field, const std::string& value) {
    std::string line = kPlainLine;
    size_t begin = 0;
    for (int i = 1; i < field; i++) begin = line.find_first_of("\t", begin) + 1;
    size_t end = line.find_first_of("\t\n", begin);
    return line.replace(begin, end - begin, value);
}

// Each expectation differs from the plain line in one field, so a change that leaks into another
// field fails as well. The cache cases also fix which word wins when several flags are set: a
// cache write beats no-read, and no-read beats no-write.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessLogLineTest,
    ::testing::Values(
        LineCase{"Plain", [](LoggedExchange&) {}, kPlainLine},
        LineCase{"Unexpired",
                 [](LoggedExchange& e) {
                     e.c->flags |= CF_UNEXPIRED;
                     e.c->answeredFromCache = true;
                 },
                 withField(2, "unexpired")},
        LineCase{"Read",
                 [](LoggedExchange& e) {
                     // The same flag gives "no-write" further down; it is the answer from the
                     // cache that turns the word into "read".
                     e.c->flags |= CF_NO_WRITE;
                     e.c->answeredFromCache = true;
                 },
                 withField(2, "read")},
        LineCase{"Write", [](LoggedExchange& e) { e.c->flags |= CF_CACHE_WRITE | CF_NO_READ; }, withField(2, "write")},
        LineCase{"NoRead", [](LoggedExchange& e) { e.c->flags |= CF_NO_READ | CF_NO_WRITE; }, withField(2, "no-read")},
        LineCase{"NoWrite", [](LoggedExchange& e) { e.c->flags |= CF_NO_WRITE; }, withField(2, "no-write")},
        LineCase{"FromPeer", [](LoggedExchange& e) { e.c->peerFlags |= PF_FROM_PEER; },
                 withField(3, "proxy:192.168.1.20:51234")},
        LineCase{"AuthenticatedUser", [](LoggedExchange& e) { e.c->authUser = "alice"; }, withField(4, "alice")},
        LineCase{"CutShort", [](LoggedExchange& e) { e.c->framer = framedAfter(BodyFramer::length(1000), 600); },
                 withField(5, "600incomplete")},
        LineCase{"Complete", [](LoggedExchange& e) { e.c->framer = framedAfter(BodyFramer::length(1000), 1000); },
                 withField(5, "1000")},
        LineCase{"AnnouncedEmpty", [](LoggedExchange& e) { e.c->framer = BodyFramer::length(0); }, withField(5, "0")},
        LineCase{"FortyFiveMilliseconds",
                 [](LoggedExchange& e) {
                     // Same second as kNow: 200 - 155 = 45 ms, which must be padded to 0.045 and
                     // not appear as 0.45.
                     e.c->startTime = TimeMs{kNow.sec, 155};
                 },
                 withField(6, "0.045")},
        LineCase{"NoStatus", [](LoggedExchange& e) { e.c->status = 0; }, withField(7, "0")},
        LineCase{"Socks", [](LoggedExchange& e) { e.c->flags |= CF_SOCKS; }, withField(8, "SOCKS")},
        LineCase{"ViaPeer",
                 [](LoggedExchange& e) {
                     // Going through a peer adds a prefix and the port to the target field; a
                     // direct fetch shows the address alone.
                     e.c->peerFlags |= PF_VIA_PEER;
                     e.c->targetPort = htons(8443);
                 },
                 withField(9, "proxy:10.0.0.5:8443")},
        LineCase{"ViaUpstream",
                 [](LoggedExchange& e) {
                     e.c->peerFlags |= PF_VIA_UPSTREAM;
                     // The upstream is logged by its configured name, although targetAddr still
                     // holds 10.0.0.5.
                     e.c->upstreamHost = "up.example";
                     e.c->targetPort = htons(3128);
                 },
                 withField(9, "upstream:up.example:3128")},
        LineCase{"MinutesLong",
                 [](LoggedExchange& e) {
                     // 754 whole seconds and 200 - 195 = 5 ms. The duration stays in seconds, with
                     // no minutes split off.
                     e.c->startTime = TimeMs{kNow.sec - 754, 195};
                 },
                 withField(6, "754.005")},
        LineCase{"LargeBody",
                 [](LoggedExchange& e) { e.c->framer = framedAfter(BodyFramer::untilClose(), 5000000000LL); },
                 withField(5, "5000000000")},
        LineCase{"QueryNeverLogged", [](LoggedExchange& e) { e.setUrl("http://h.example/find?who=alice&pw=secret"); },
                 withField(10, "http://h.example/find")},
        LineCase{"QueryOnlyUrl", [](LoggedExchange& e) { e.setUrl("http://h.example?x"); },
                 withField(10, "http://h.example")}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(AccessLogLineLimits, UrlIsCutAt8195Characters) {
    ServerState server{};
    LoggedExchange ex(&server);
    // 17 characters of prefix plus 9000 make 9017, well past the limit, so the expected field is
    // the prefix and 8178 letters. The newline must still follow the cut.
    std::string longUrl = "http://h.example/" + std::string(9000, 'a');
    ex.setUrl(longUrl.c_str());
    EXPECT_EQ(formatAccessLogLine(ex.c, kNow), withField(10, longUrl.substr(0, 8195)));
}

// writeAccessLogLine decides whether a line is due, writes it, rotates and
// flushes. The log lives in a temporary directory.
class AccessLogWriteTest : public LogDirTest {
protected:
    // The base class comes first because it provides the server that the logs are opened on. The
    // start time is set to the present, since writeAccessLogLine uses the real clock and not kNow.
    void SetUp() override {
        LogDirTest::SetUp();
        ASSERT_EQ(openErrorLog(*server), 1);
        ASSERT_EQ(openAccessLog(*server), 1);
        ex = std::make_unique<LoggedExchange>(server.get());
        ex->c->startTime = nowMs();
    }
    void TearDown() override {
        // The exchange points to the server, so it is destroyed before the base class cleans up.
        ex.reset();
        LogDirTest::TearDown();
    }
    // Closes the log first so that held lines reach the file. Nothing more can be logged after
    // this call unless the test opens the log again.
    std::string loggedLines() {
        closeAccessLog(*server);
        return readFile("access.log");
    }
    std::unique_ptr<LoggedExchange> ex;
};

struct GateCase {
    const char* name;
    std::function<void(ServerState&, Connection*)> change;
    bool logged;
};

void PrintTo(const GateCase& gc, std::ostream* os) { *os << gc.name; }

// Takes the parameter through WithParamInterface because the fixture is already a test class;
// TestWithParam would bring in a second Test base.
class AccessLogGateTest : public AccessLogWriteTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(AccessLogGateTest, WritesALineOnlyWhenDue) {
    GetParam().change(*server, ex->c);
    writeAccessLogLine(ex->c);
    std::string lines = loggedLines();
    if (GetParam().logged) {
        // The pattern must match the whole text and allows no newline before the last character,
        // so a second line would fail too.
        EXPECT_THAT(lines, ::testing::MatchesRegex("[0-9a-f]+\t[^\n]*\thttp://h.example/a/b.html\n"));
    } else {
        EXPECT_EQ(lines, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessLogGateTest,
    ::testing::Values(GateCase{"ServerSide", [](ServerState&, Connection*) {}, true},
                      GateCase{"ClientSide", [](ServerState&, Connection* c) { c->flags &= ~CF_SERVER_SIDE; }, false},
                      GateCase{"InternalCommand", [](ServerState&, Connection* c) { c->flags |= CF_INTERNAL; }, false},
                      GateCase{"RotationOff", [](ServerState& s, Connection*) { s.maxLogRotate = 0; }, false},
                      GateCase{"SizeOff", [](ServerState& s, Connection*) { s.maxLogFileSize = 0; }, false},
                      GateCase{"FromPeerWhileNetworkOn",
                               [](ServerState& s, Connection* c) {
                                   // Both settings are needed to hold the line back: the last case
                                   // sets the peer flag alone and is logged.
                                   s.peerNet.anonProxy = 1;
                                   c->peerFlags |= PF_FROM_PEER;
                               },
                               false},
                      GateCase{"FromPeerWhileNetworkOff",
                               [](ServerState&, Connection* c) { c->peerFlags |= PF_FROM_PEER; }, true}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_F(AccessLogWriteTest, LineBeyondTheSizeLimitRotatesTheLog) {
    // Any line is longer than 10 bytes, so the first one passes the limit. It is written before
    // the rotation and therefore ends up in access.log.0, while a new empty log is open again.
    server->maxLogFileSize = 10;
    writeAccessLogLine(ex->c);
    EXPECT_NE(server->accessLog, nullptr);
    EXPECT_EQ(loggedLines(), "");
    EXPECT_THAT(readFile("access.log.0"), ::testing::EndsWith("\thttp://h.example/a/b.html\n"));
}

TEST_F(AccessLogWriteTest, LinesOfEarlierRunsCountTowardsTheSizeLimit) {
    closeAccessLog(*server);
    std::string earlier(100, 'x');
    writeFile("access.log", earlier + "\n");
    ASSERT_EQ(openAccessLog(*server), 1);
    // The earlier text is 101 bytes and the new line about 88. Neither reaches 150 alone, but
    // together they do, so the log rotates only if opening it took the existing size into account.
    server->maxLogFileSize = 150;
    std::string line = formatAccessLogLine(ex->c, nowMs());
    ASSERT_LT(line.size(), 150u);
    writeAccessLogLine(ex->c);
    EXPECT_EQ(loggedLines(), "");
    EXPECT_THAT(readFile("access.log.0"), ::testing::StartsWith(earlier + "\n"));
}

TEST_F(AccessLogWriteTest, FirstLineIsFlushedAtOnceAndLaterOnesAreDueWithinASecond) {
    int32_t before = nowMs().sec;
    writeAccessLogLine(ex->c);
    int32_t after = nowMs().sec;
    // Still open: only a flush can have put the line into the file.
    std::string first = readFile("access.log");
    EXPECT_THAT(first, ::testing::EndsWith("\thttp://h.example/a/b.html\n"));
    int32_t flushTime = server->accessLogFlushTime;
    // The next flush is set one second after the write. The write happened somewhere between the
    // two clock readings, hence the range.
    EXPECT_GE(flushTime, before + 1);
    EXPECT_LE(flushTime, after + 1);
    EXPECT_EQ(accessLogFlushDueMs(*server), -1) << "nothing is held";

    writeAccessLogLine(ex->c);
    // On a slow run the flush time may already have passed and the second line may be in the file,
    // so the held state is checked only while the clock has not gone beyond it.
    if (nowMs().sec <= flushTime) {
        EXPECT_EQ(readFile("access.log"), first);
        // The loop flushes it within half a second.
        int64_t due = accessLogFlushDueMs(*server);
        EXPECT_GE(due, 0);
        EXPECT_LE(due, 500);
    }
    flushAccessLog(*server);
    EXPECT_EQ(accessLogFlushDueMs(*server), -1);
    EXPECT_EQ(readFile("access.log").size(), 2 * first.size());
}

// The settings of one exchange and the request counts it should leave. The initialisers are
// positional: cache, flags, peer flags and rotation count, then the four expected counters.
struct CountCase {
    const char* name;
    bool fromCache;
    uint32_t flags;
    uint32_t peerFlags;
    int32_t maxLogRotate;
    // requests counted in statsTotal, statsCached, statsNonWeb, statsAnon
    int64_t total, cached, nonWeb, anon;
};

void PrintTo(const CountCase& cc, std::ostream* os) { *os << cc.name; }

class AccessLogCountTest : public AccessLogWriteTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(AccessLogCountTest, CountsTheExchangeInItsRecords) {
    const CountCase& cc = GetParam();
    ex->c->answeredFromCache = cc.fromCache;
    ex->c->flags |= cc.flags;
    ex->c->peerFlags |= cc.peerFlags;
    server->maxLogRotate = cc.maxLogRotate;
    // With the peer network on, requests from a peer get no log line, yet the table expects them
    // to be counted.
    server->peerNet.anonProxy = 1;
    writeAccessLogLine(ex->c);
    EXPECT_EQ(server->stats().statsTotal.total.requests, cc.total);
    EXPECT_EQ(server->stats().statsCached.total.requests, cc.cached);
    EXPECT_EQ(server->stats().statsNonWeb.total.requests, cc.nonWeb);
    EXPECT_EQ(server->stats().statsAnon.total.requests, cc.anon);
}

// Counting is separate from logging: with rotation 0 no line is written but the total still rises.
// A SOCKS exchange counts as non-web instead of in the total, the cached and peer counters come on
// top of either, and internal commands count nowhere.
INSTANTIATE_TEST_SUITE_P(Cases, AccessLogCountTest,
                         ::testing::Values(CountCase{"Web", false, 0, 0, 5, 1, 0, 0, 0},
                                           CountCase{"Cached", true, 0, 0, 5, 1, 1, 0, 0},
                                           CountCase{"Socks", false, CF_SOCKS, 0, 5, 0, 0, 1, 0},
                                           CountCase{"ForPeer", false, 0, PF_FROM_PEER, 5, 1, 0, 0, 1},
                                           CountCase{"CachedForPeer", true, 0, PF_FROM_PEER, 5, 1, 1, 0, 1},
                                           CountCase{"SocksForPeer", false, CF_SOCKS, PF_FROM_PEER, 5, 0, 0, 1, 1},
                                           CountCase{"LoggingOff", false, 0, 0, 0, 1, 0, 0, 0},
                                           CountCase{"InternalCommand", false, CF_INTERNAL, 0, 5, 0, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// Unlike a rotation count of 0, a closed log stops the counting as well. The write must not open
// the log again either.
TEST_F(AccessLogWriteTest, ClosedLogWritesAndCountsNothing) {
    closeAccessLog(*server);
    writeAccessLogLine(ex->c);
    EXPECT_EQ(server->accessLog, nullptr);
    EXPECT_EQ(readFile("access.log"), "");
    EXPECT_EQ(server->stats().statsTotal.total.requests, 0);
}

}  // namespace

}  // namespace marrowfen
