#include "records/connection.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/must_alloc.h"
#include "http/exchange.h"
#include "records/server_state.h"
#include "unit/support/framed_body.h"
#include "unit/support/observed.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = new ServerState{};
        unit_support::captureAccessLog(*server);
    }
    // The order matters: destroying a record may still end an exchange and write a log line, so
    // the log is released after the last record is gone, and the server after its log. The loop
    // takes the head afresh each time, because each destruction changes the list.
    void TearDown() override {
        while (server->connections) destroyConnection(server->connections);
        for (int fd : farEnds) close(fd);
        unit_support::releaseAccessLog(*server);
        delete server;
    }

    // A socket for c; answers its far end, closed by the fixture.
    int attachSocket(Connection* c) {
        int ends[2];
        // A fatal ASSERT cannot stand here: it returns without a value, and this method answers an
        // int.
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        c->fd = ends[0];
        farEnds.push_back(ends[1]);
        return ends[1];
    }

    // After the loop's pass over the records marked for closing: whether
    // the connection whose far end this is was closed.
    bool closedByTheLoop(int farEnd) {
        // The pass may free the record, so the question goes to the far end. End of file there
        // means the near end was closed; an open, silent socket answers false without blocking.
        unit_support::runClosePass(*server);
        return unit_support::peerHasClosed(farEnd);
    }

    std::vector<std::string> loggedExchanges() { return unit_support::accessLogLines(*server); }

    Connection* client(uint32_t addr = 0x0200007f, int32_t port = 40000) {
        Connection* c = newConnection(*server, nullptr);
        c->remoteAddr = ipv4Address(addr);
        c->remotePort = port;
        return c;
    }

    ServerState* server = nullptr;
    // Filled by attachSocket and closed in TearDown, so a test must not close these itself.
    std::vector<int> farEnds;
};

TEST_F(ConnectionTest, PartnerOfAClientIsServerSideWithTheClientsAddress) {
    Connection* c = client(0x0300007f, 51234);
    UpstreamConnection* s = upstreamOf(newConnection(*server, c));

    EXPECT_EQ(c->partner, s);
    EXPECT_EQ(s->partner, c);
    EXPECT_EQ(s->remoteAddr, ipv4Address(0x0300007fu));
    EXPECT_EQ(s->remotePort, 51234);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(s->responseHead.contentLength, -1);
    EXPECT_FALSE(s->resolverPipeRead);
    EXPECT_FALSE(s->storedFile);
    EXPECT_EQ(s->server, server);

    // New records go to the head of the list.
    EXPECT_EQ(server->connections, s);
    EXPECT_EQ(s->next, c);
    EXPECT_EQ(c->prev, s);
    EXPECT_EQ(server->connectionCount, 2);

    // Only the server side logs the exchange, with the client's address.
    for (Connection* r : std::initializer_list<Connection*>{c, s}) {
        r->url = mustStrdup("http://example.test/");
        endExchange(r, 0);
    }
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("127.0.0.3:51234", unit_support::logField(lines[0], 3)) << lines[0];
}

TEST_F(ConnectionTest, PartnerOfAServerSideRecordIsClientSide) {
    Connection* s = newUpstreamConnection(*server, nullptr);
    Connection* c = newConnection(*server, s);
    EXPECT_EQ(s->partner, c);
    c->url = mustStrdup("http://example.test/");
    endExchange(c, 0);
    EXPECT_TRUE(loggedExchanges().empty());
}

// New records go to the head, so the list is c, b, a. Removing b must join c and a in both
// directions; removing c then covers the head, where the server's own pointer has to move and a
// must lose its prev.
TEST_F(ConnectionTest, DestroyingFromTheMiddleKeepsTheListWhole) {
    Connection* a = client();
    Connection* b = client();
    Connection* c = client();
    destroyConnection(b);
    EXPECT_EQ(server->connections, c);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->prev, c);
    EXPECT_EQ(server->connectionCount, 2);
    destroyConnection(c);
    EXPECT_EQ(server->connections, a);
    EXPECT_EQ(a->prev, nullptr);
}

// walkNext is the record a running walk will visit next, so destroying that record must not leave
// the pointer on freed memory. Destroying b moves it to a, destroying c leaves it alone because c
// is not the one it names, and destroying a, the last in the list, leaves null.
TEST_F(ConnectionTest, DestroyingTheNextRecordOfAWalkMovesTheWalkOn) {
    Connection* a = client();
    Connection* b = client();
    Connection* c = client();  // list: c b a
    server->walkNext = b;
    destroyConnection(b);
    EXPECT_EQ(server->walkNext, a);
    destroyConnection(c);
    EXPECT_EQ(server->walkNext, a);
    destroyConnection(a);
    EXPECT_EQ(server->walkNext, nullptr);
}

// An upstream's body as the relay left it, and whether it came whole.
struct EndedBody {
    const char* name;
    BodyFramer framer;
    int64_t bodyBytes;
    bool whole;
};
void PrintTo(const EndedBody& tc, std::ostream* os) { *os << tc.name; }

// Whether the client may carry another request after its upstream went away.
using UpstreamGone = EndedBody;

class UpstreamGoneTest : public ConnectionTest, public ::testing::WithParamInterface<UpstreamGone> {};

TEST_P(UpstreamGoneTest, ClientKeepsKeepAliveOnlyAfterACompleteBody) {
    const UpstreamGone& tc = GetParam();
    Connection* c = client();
    c->flags |= CF_KEEP_ALIVE;
    int browser = attachSocket(c);
    Connection* s = newConnection(*server, c);
    s->framer = framedAfter(tc.framer, tc.bodyBytes);

    destroyConnection(s);

    EXPECT_EQ(c->partner, nullptr);
    EXPECT_EQ(server->connectionCount, 1);
    // With nothing left to send, the survivor is finished at once: a
    // keep-alive client waits for its next request, any other is closed.
    if (tc.whole) {
        EXPECT_EQ(c->exchanges, 1);
    }
    EXPECT_EQ(!tc.whole, closedByTheLoop(browser));
    EXPECT_EQ(server->connectionCount, tc.whole ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, UpstreamGoneTest,
                         ::testing::Values(UpstreamGone{"NoLengthAnnounced", BodyFramer::untilClose(), 500, false},
                                           UpstreamGone{"ZeroLength", BodyFramer::length(0), 0, false},
                                           UpstreamGone{"CutShort", BodyFramer::length(1000), 600, false},
                                           UpstreamGone{"Complete", BodyFramer::length(1000), 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ClientOutputStillQueuedKeepsItOpenAfterTheUpstreamWent) {
    Connection* c = client();
    int browser = attachSocket(c);
    Connection* s = newConnection(*server, c);
    // These 7 bytes are the only reason to keep the client, which has neither keep-alive nor,
    // after the next line, a partner.
    queueOutput(c, "pending", 7);
    destroyConnection(s);
    EXPECT_FALSE(closedByTheLoop(browser));
    EXPECT_EQ(checkFinished(c), 1);
}

// One state of a record and what checkFinished must make of it. An answer of 1 means that the
// record stays as it is, 0 that it is done, and then it is either marked for closing (closeSet) or
// recycled for another request (exchangeEnded). No case sets both.
struct FinishCase {
    const char* name;
    bool serverSide;
    bool withPartner;
    bool responseDone;
    bool outputPending;
    bool keepAlive;
    int answer;
    bool closeSet;
    bool exchangeEnded;
};
void PrintTo(const FinishCase& tc, std::ostream* os) { *os << tc.name; }

class CheckFinishedTest : public ConnectionTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(CheckFinishedTest, DecidesWhetherTheRecordIsDone) {
    const FinishCase& tc = GetParam();
    Connection* c;
    if (tc.serverSide) {
        Connection* other = client();
        c = newConnection(*server, other);
        if (!tc.withPartner) {
            other->partner = nullptr;
            c->partner = nullptr;
        }
    } else {
        c = client();
        if (tc.withPartner) newUpstreamConnection(*server, c);
    }
    if (tc.responseDone) enterResponseDone(c);
    if (tc.outputPending) queueOutput(c, "x", 1);
    if (tc.keepAlive) c->flags |= CF_KEEP_ALIVE;
    int farEnd = attachSocket(c);

    EXPECT_EQ(checkFinished(c), tc.answer);
    if (!tc.closeSet) {
        EXPECT_EQ(c->exchanges, tc.exchangeEnded ? 1 : 0);
    }
    EXPECT_EQ(tc.closeSet, closedByTheLoop(farEnd));
}

// The upstream cases turn on the partner alone. For a client, unsent output outweighs a finished
// response, and keep-alive matters only once nothing is left to send. A client without a partner
// counts as done even though CF_RESPONSE_DONE was not set.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFinishedTest,
    ::testing::Values(FinishCase{"UpstreamWithClientStays", true, true, false, false, false, 1, false, false},
                      FinishCase{"UpstreamAloneIsClosed", true, false, false, false, false, 0, true, false},
                      FinishCase{"ClientWaitingForResponseStays", false, true, false, false, true, 1, false, false},
                      FinishCase{"ClientWithUnsentOutputStays", false, true, true, true, true, 1, false, false},
                      FinishCase{"ClientDoneWithKeepAliveIsRecycled", false, true, true, false, true, 0, false, true},
                      FinishCase{"ClientDoneWithoutKeepAliveIsClosed", false, true, true, false, false, 0, true, false},
                      FinishCase{"ClientAloneDrainedIsClosed", false, false, false, false, false, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, CloseOrRecycleKeepsOnlyAnIdleKeepAliveClient) {
    Connection* idle = client();
    int browser = attachSocket(idle);
    idle->flags |= CF_KEEP_ALIVE;
    enterClosing(idle);
    closeOrRecycle(*server, idle);
    EXPECT_EQ(server->connectionCount, 1);
    // Recycled: the next pass leaves it, and it is written to again.
    EXPECT_FALSE(closedByTheLoop(browser));
    queueOutput(idle, "x", 1);
    EXPECT_TRUE(wantsWrite(idle));

    Connection* plain = client();
    enterClosing(plain);
    closeOrRecycle(*server, plain);
    EXPECT_EQ(server->connectionCount, 1);

    Connection* s = newConnection(*server, idle);
    s->flags |= CF_KEEP_ALIVE;
    enterClosing(s);
    closeOrRecycle(*server, s);
    EXPECT_EQ(server->connectionCount, 1);
    EXPECT_EQ(idle->partner, nullptr);
}

TEST_F(ConnectionTest, EndExchangeClearsTheExchangeAndKeepsTheSocket) {
    Connection* c = client();
    UpstreamConnection* s = upstreamOf(newConnection(*server, c));
    s->fd = 77;  // never closed by endExchange; reset before destroy
    s->method = "GET";
    s->protocol = "HTTP/1.1";
    s->urlParts.host = "example.test";
    s->proxyConnection = "keep-alive";
    s->credentials = "dXNlcjpwdw==";
    s->authUser = "user";
    s->candidates = static_cast<Candidate*>(mustAlloc(2 * sizeof(Candidate)));
    s->candidateCount = 2;
    s->nextCandidate = 1;
    s->flags |= CF_KEEP_ALIVE | CF_TUNNEL;
    s->responseHead.chunked = true;
    enterClosing(s);
    s->peerFlags = PF_VIA_PEER;
    s->headRead = true;
    s->peerSlot = 3;
    s->status = 200;
    s->responseHead.contentLength = 10;
    s->bytesIn = 100;
    s->bytesOut = 40;
    s->totalIn = 5;
    s->totalOut = 6;
    s->targetAddr = ipv4Address(0x0200007f);
    s->targetPort = 80;
    s->framer = BodyFramer::chunked(false);
    snprintf(s->ifModifiedSince, kDateStampSize, "020260101000000");
    snprintf(s->lastModified, kDateStampSize, "020260101000000");
    snprintf(s->expires, kDateStampSize, "020260101000000");
    queueOutput(s, "abc", 3);
    bufferAppend(&s->in, "def", 3);
    bufferAppend(&s->forwardHeaders, "X: y\r\n", 6);
    s->framer.feed("1a", 2);

    endExchange(s, 0);

    EXPECT_EQ(s->fd, 77);
    EXPECT_EQ(s->partner, c);
    EXPECT_EQ(s->flags, CF_SERVER_SIDE | CF_KEEP_ALIVE);
    EXPECT_EQ(s->peerFlags, 0u);
    EXPECT_EQ(s->method, "");
    EXPECT_EQ(s->protocol, "");
    EXPECT_EQ(s->proxyConnection, "");
    EXPECT_EQ(s->credentials, "");
    EXPECT_EQ(s->authUser, "");
    EXPECT_EQ(s->candidates, nullptr);
    EXPECT_TRUE(s->urlParts.host.empty());
    EXPECT_EQ(s->candidateCount, 0);
    EXPECT_EQ(s->nextCandidate, 0);
    EXPECT_FALSE(s->headRead);
    EXPECT_EQ(s->peerSlot, 0);
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s->responseHead.contentLength, -1);
    EXPECT_FALSE(s->responseHead.chunked);
    EXPECT_EQ(s->framer.kind(), BodyKind::UntilClose);
    EXPECT_EQ(s->framer.bodyBytes(), 0);
    EXPECT_TRUE(isUnset(s->targetAddr));
    EXPECT_EQ(s->targetPort, 0);
    EXPECT_EQ(s->exchanges, 1);
    EXPECT_EQ(s->totalIn, 105);
    EXPECT_EQ(s->totalOut, 46);
    EXPECT_EQ(s->bytesIn, 0);
    EXPECT_EQ(s->bytesOut, 0);
    EXPECT_EQ(s->ifModifiedSince[0], 0);
    EXPECT_EQ(s->lastModified[0], 0);
    EXPECT_EQ(s->expires[0], 0);
    EXPECT_TRUE(outputDrained(s));
    EXPECT_EQ(pendingOutput(s), 0);
    EXPECT_EQ(s->in.data, nullptr);
    EXPECT_EQ(s->forwardHeaders.data, nullptr);
    s->fd = -1;
}

// Written to again, its next request waits for its own answer, and it is
// still kept after that one.
TEST_F(ConnectionTest, EndExchangeMakesAClientActiveAgain) {
    Connection* c = client();
    int browser = attachSocket(c);
    c->flags = CF_KEEP_ALIVE;
    enterResponseDone(c);
    endExchange(c, 0);
    queueOutput(c, "x", 1);
    EXPECT_TRUE(wantsWrite(c));
    bufferFree(&c->out);

    Connection* s = newConnection(*server, c);
    EXPECT_EQ(checkFinished(c), 1);
    s->framer = framedAfter(BodyFramer::length(1), 1);
    destroyConnection(s);
    EXPECT_EQ(c->exchanges, 2);
    EXPECT_FALSE(closedByTheLoop(browser));
}

TEST_F(ConnectionTest, OutputQueuedWhileServingACacheFileIsDropped) {
    Connection* s = newConnection(*server, client());
    queueOutput(s, "GET / HTTP/1.1\r\n", 16);
    EXPECT_EQ(pendingOutput(s), 16);
    enterServingFromCache(s);
    queueOutput(s, "more", 4);
    EXPECT_EQ(pendingOutput(s), 16);
}

// A server-side record whose lookup runs: the pipe beside its socket.
class ResolvingTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        ASSERT_EQ(pipe(pipeFds), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        s = upstreamOf(newConnection(*server, client()));
        s->resolverPipeRead.reset(pipeFds[0]);
        s->resolverPipeWrite.reset(pipeFds[1]);
        s->fd = sockets[0];
    }
    void TearDown() override {
        close(sockets[1]);
        ConnectionTest::TearDown();
    }
    int pipeFds[2];
    int sockets[2];
    UpstreamConnection* s = nullptr;
};

TEST_F(ResolvingTest, ClosingTheResolverPipeLeavesTheSocket) {
    ASSERT_TRUE(socketParked(s));
    closeResolverPipe(s);

    EXPECT_EQ(s->fd, sockets[0]);
    EXPECT_FALSE(socketParked(s));
    EXPECT_FALSE(s->resolverPipeRead);
    EXPECT_FALSE(s->resolverPipeWrite);
    EXPECT_NE(fcntl(sockets[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(pipeFds[1], F_GETFD), -1);
}

TEST_F(ResolvingTest, DestroyClosesPipeAndParkedSocket) {
    destroyConnection(s);
    // The record is gone by now, so the numbers come from the fixture's own arrays.
    for (int fd : {pipeFds[0], pipeFds[1], sockets[0]}) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

TEST_F(ConnectionTest, DestroyingTheShutdownRequesterClearsIt) {
    Connection* c = client();
    server->shutdownRequester = c;
    destroyConnection(c);
    EXPECT_EQ(server->shutdownRequester, nullptr);
}

using CacheWriteCase = EndedBody;

class CacheWriteTest : public ConnectionTest, public ::testing::WithParamInterface<CacheWriteCase> {
protected:
    // Entered before SetUp and left after TearDown, so relative file names resolve inside the
    // temporary directory for as long as any record exists.
    unit_support::ScopedWorkDir workDir{"core"};
};

TEST_P(CacheWriteTest, IncompleteCopyIsRemovedWhenTheExchangeEnds) {
    const CacheWriteCase& tc = GetParam();
    bool kept = tc.whole;
    UpstreamConnection* s = upstreamOf(newConnection(*server, client()));
    s->cacheFd.reset(open(".cachefile.1", O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(s->cacheFd);
    snprintf(s->cacheEntry.fileName, sizeof s->cacheEntry.fileName, "cachefile");
    snprintf(s->cacheWrite.tempName, sizeof s->cacheWrite.tempName, ".cachefile.1");
    s->flags |= CF_CACHE_WRITE;
    s->framer = framedAfter(tc.framer, tc.bodyBytes);
    int cacheFd = s->cacheFd.get();

    endExchange(s, 0);

    // A whole copy takes its name; nothing else is left of either.
    struct stat st {};
    EXPECT_EQ(stat("cachefile", &st) == 0, kept);
    EXPECT_NE(stat(".cachefile.1", &st), 0);
    EXPECT_EQ(fcntl(cacheFd, F_GETFD), -1);
    // The next exchange writes no copy.
    s->url = mustStrdup("http://example.test/next");
    endExchange(s, 0);
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("none", unit_support::logField(lines[0], 2)) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Bodies, CacheWriteTest,
                         ::testing::Values(CacheWriteCase{"Complete", BodyFramer::length(1000), 1000, true},
                                           CacheWriteCase{"CutShort", BodyFramer::length(1000), 600, false},
                                           CacheWriteCase{"ChunksUnended", BodyFramer::chunked(false), 0, false},
                                           CacheWriteCase{"UntilClose", BodyFramer::untilClose(), 1200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElapsedMs, BorrowsAcrossTheSecond) {
    struct Case {
        TimeMs later, earlier;
        int32_t expected;
    };
    // The second case is the borrow: 45 - 999 is -954, and the one second between them adds 1000,
    // giving 46. Equal times give 0.
    for (const Case& tc : {Case{{101, 500}, {100, 0}, 1500}, Case{{101, 45}, {100, 999}, 46},
                           Case{{100, 45}, {100, 0}, 45}, Case{{100, 7}, {100, 7}, 0}})
        EXPECT_EQ(elapsedMs(tc.later, tc.earlier), tc.expected) << tc.later.sec << "." << tc.later.ms;
}

}  // namespace

namespace {

// Exchanges served from a cache file: the access-log line is written once,
// however the record ends.
class CacheServedTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        s = upstreamOf(newConnection(*server, client()));
        s->url = mustStrdup("http://example.test/a");
        enterServingFromCache(s);
        s->storedFile.reset(open("/dev/null", O_RDONLY));
    }
    int logLines() { return (int)loggedExchanges().size(); }
    UpstreamConnection* s = nullptr;
};

TEST_F(CacheServedTest, WithoutParkedSocketTheRecordIsMarkedAndLoggedOnce) {
    int cacheFile = s->storedFile.get();
    endExchange(s, 0);
    EXPECT_EQ(s->storedFile.get(), cacheFile);
    EXPECT_NE(fcntl(cacheFile, F_GETFD), -1);
    EXPECT_EQ(logLines(), 1);
    // Still serving the file: nothing queued for the origin is kept.
    queueOutput(s, "x", 1);
    EXPECT_TRUE(outputDrained(s));

    // The loop's next pass destroys it (and its client, which has nothing
    // more coming), and the line is not written again.
    unit_support::runClosePass(*server);
    EXPECT_EQ(server->connectionCount, 0);
    EXPECT_EQ(logLines(), 1);
    EXPECT_EQ(fcntl(cacheFile, F_GETFD), -1);
}

TEST_F(CacheServedTest, WithParkedSocketTheSocketComesBack) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    int cacheFile = s->storedFile.get();
    s->fd = sockets[0];

    endExchange(s, 0);

    EXPECT_EQ(s->fd, sockets[0]);
    EXPECT_FALSE(s->storedFile);
    EXPECT_FALSE(socketParked(s));
    EXPECT_EQ(fcntl(cacheFile, F_GETFD), -1);
    // Back to the origin's socket: what is queued for it is kept again.
    queueOutput(s, "x", 1);
    EXPECT_EQ(pendingOutput(s), 1);
    EXPECT_EQ(logLines(), 1);
    destroyConnection(s);
    EXPECT_EQ(logLines(), 1);
    EXPECT_EQ(fcntl(sockets[0], F_GETFD), -1);
    close(sockets[1]);
}

}  // namespace

}  // namespace marrowfen
