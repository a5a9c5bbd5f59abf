/*
 * Exercises the network core against real sockets, descriptors and files: opening a listener and
 * accepting, the choice of which records are polled, the time limits, and saving and loading the
 * counters. The fixtures share a LoopTest base that owns one server state, whose connection list
 * the tests fill by hand instead of running a loop. Time is never waited for: a test moves a
 * record's timestamps into the past and passes the current second to the limit check, and the
 * listener gets a sleep function that only counts. Results are read from return values, the record
 * list and the captured error log.
 */
#include "core/event_loop.h"

#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "admin/stats_record.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/framed_body.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

namespace {

using unit_support::streamText;

// The search resumes one character after each hit, not after its end, so overlapping matches would
// count separately. The log messages searched for here cannot overlap themselves.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// Owns a server state without listeners and with its error log in a temporary file. Limits are set
// to distinct values (60, 300 and 120 seconds) so that a test can tell which of them was applied.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = new ServerState{};
        server->errorLog = tmpfile();
        server->timeOutSeconds = 60;
        server->dataTimeOutSeconds = 300;
        server->idleTimeOutSeconds = 120;
        // -1 marks both listeners as absent; 0 would be a valid descriptor number.
        server->listenFd = server->peerListenFd = -1;
    }
    void TearDown() override {
        while (server->connections) destroyConnection(server->connections);
        fclose(server->errorLog);
        delete server;
    }
    std::string errorLog() { return streamText(server->errorLog); }

    // A client whose request head is complete, and its upstream.
    Connection* upstream() {
        Connection* c = newConnection(*server, nullptr);
        c->headRead = true;
        c->url = mustStrdup("http://example.test/");
        return newConnection(*server, c);
    }

    ServerState* server = nullptr;
};

// ---- openListener: the busy-port waits, without waiting ----

int sleeps = 0;
// These live at namespace scope because the sleep function receives nothing but the microseconds
// and has no other way to reach the test. ListenerTest resets the counters before each test.
unsigned lastSleep = 0;
int freeAfterSleeps = -1;  // close the blocker at this sleep, -1 never
int blocker = -1;

// Stands in for the real sleep and returns at once. The count goes up before the comparison, so
// freeAfterSleeps = 3 frees the port during the third sleep, and -1 never matches.
void countingSleep(unsigned micros) {
    sleeps++;
    lastSleep = micros;
    if (sleeps == freeAfterSleeps) {
        close(blocker);
        blocker = -1;
    }
}

// The port in the address is left at 0, so the kernel picks a free one, which getsockname then
// reads back. The socket is also listening, which blocks a second bind even when that one sets
// SO_REUSEADDR.
int occupyPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    blocker = fd;
    return ntohs(a.sin_port);
}

class ListenerTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        sleeps = 0;
        lastSleep = 0;
        freeAfterSleeps = -1;
    }
    void TearDown() override {
        // countingSleep may have closed the blocker already and set it to -1. Closing the same
        // number twice could hit an unrelated descriptor.
        if (blocker != -1) close(blocker);
        blocker = -1;
        LoopTest::TearDown();
    }
};

// Each failed try logs one waiting line and sleeps once, so 21 sleeps match 21 lines. The last
// sleep is 5000000 microseconds, five seconds, and then a single final message is logged.
TEST_F(ListenerTest, BusyPortIsWaitedForTwentyOneTimesThenGivenUp) {
    int port = occupyPort();
    EXPECT_EQ(openListener(*server, port, countingSleep), -1);
    EXPECT_EQ(sleeps, 21);
    EXPECT_EQ(lastSleep, 5000000u);
    std::string log = errorLog();
    EXPECT_EQ(countOf(log, "waiting for port " + std::to_string(port) + " to become available: "), 21);
    EXPECT_EQ(countOf(log, "Cannot start server, not going to wait around: "), 1);
}

TEST_F(ListenerTest, PortFreedDuringTheWaitsIsTaken) {
    int port = occupyPort();
    freeAfterSleeps = 3;
    int fd = openListener(*server, port, countingSleep);
    ASSERT_GE(fd, 0);
    // The blocker closes within the third sleep, so the next try succeeds and no fourth sleep
    // follows.
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(countOf(errorLog(), "Cannot start"), 0);
    close(fd);
}

TEST_F(ListenerTest, FreePortListensAtOnce) {
    // Port 0 lets the kernel choose a free port, so the test cannot collide with anything else on
    // the machine.
    int fd = openListener(*server, 0, countingSleep);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(errorLog(), "");
    close(fd);
}

// Wrapped round, 70000 would listen on 4464.
TEST_F(ListenerTest, PortPast16BitsIsRefused) {
    // Cut to 16 bits, 65536 would become 0, which means any port, and -1 would become 65535. The
    // number has to be checked before it is narrowed.
    for (int port : {65536, 70000, -1}) {
        EXPECT_EQ(openListener(*server, port, countingSleep), -1);
        EXPECT_NE(errorLog().find("Cannot start server: bad port number " + std::to_string(port) + "\n"),
                  std::string::npos)
            << errorLog();
    }
    // A bad number cannot become free later, so it is refused without entering the waits.
    EXPECT_EQ(sleeps, 0);
}

// Checks the SO_REUSEADDR option directly and then its effect, by binding again to a port that
// still has a connection in TIME-WAIT.
TEST_F(ListenerTest, RestartBindsAtOnceOverItsOwnClosedConnections) {
    int fd = openListener(*server, 0, countingSleep);
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_EQ(on, 1);
    sockaddr_in a{};
    len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    // The server closes first: its side of the connection waits in TIME-WAIT.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The address read back is the one the listener is bound to; the client needs a concrete host
    // to connect to, so loopback replaces it while the port stays.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Waits up to five seconds for the connection to reach the listener, so that the accept below
    // finds it.
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    int accepted = accept(fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The accepted side has to close before the client: TIME-WAIT stays with the end that closes
    // first, and only on the server's side does it hold the listening port.
    close(accepted);
    close(fd);
    close(client);

    fd = openListener(*server, port, countingSleep);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(errorLog(), "");
    if (fd >= 0) close(fd);
}

// On Linux the kernel caps a listener's backlog at net.core.somaxconn, so besides the value passed
// to listen this test needs a system limit that lets 300 connections wait.
TEST_F(ListenerTest, ABurstOfConnectsWaitsInTheBacklog) {
    int fd = openListener(*server, 0, countingSleep);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nobody accepts: every connect must complete from the backlog alone.
    constexpr int kClients = 300;
    std::vector<pollfd> clients;
    for (int i = 0; i < kClients; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The result is ignored because a non-blocking connect usually reports that it is still in
        // progress; the outcome is read from poll below.
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        clients.push_back({c, POLLOUT, 0});
    }
    int connected = 0;
    // At most 50 rounds of up to 10 ms each. The count restarts in every round because revents
    // gives each socket's present state, not what changed since the last poll.
    for (int rounds = 0; rounds < 50 && connected < kClients; rounds++) {
        poll(clients.data(), clients.size(), 10);
        connected = 0;
        // A failed connect can also report POLLOUT, so a socket counts as connected only when
        // neither the error nor the hang-up bit comes with it.
        for (pollfd& p : clients) connected += (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
    }
    EXPECT_EQ(connected, kClients);
    for (pollfd& p : clients) close(p.fd);
    close(fd);
}

TEST_F(ListenerTest, AcceptAnswersWhetherAClientWasTaken) {
    int fd = openListener(*server, 0, countingSleep);
    ASSERT_GE(fd, 0);
    // Nothing waiting: no record, and no blocking either.
    EXPECT_EQ(acceptClient(*server, fd), 0);
    EXPECT_EQ(server->connectionCount, 0);

    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(acceptClient(*server, fd), 1);
    EXPECT_EQ(server->connectionCount, 1);
    // Only the test's own end is closed here; the accepted descriptor belongs to the new record
    // and goes with it in TearDown.
    close(client);
    close(fd);
}

// ---- poll interest ----

TEST_F(LoopTest, ReadingPausesAtTheFlowControlMark) {
    // Whether the upstream is read depends on what is still queued for its client, so a slow
    // client holds back a fast server instead of growing the queue without bound.
    Connection* s = upstream();
    Connection* c = s->partner;
    EXPECT_TRUE(wantsRead(s));

    std::string bytes(kFlowControlMark - 1, 'x');
    queueOutput(c, bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(wantsRead(s));
    // The queue held the mark minus one and reading went on; this byte brings it exactly to the
    // mark, which already stops it.
    queueOutput(c, "x", 1);
    EXPECT_FALSE(wantsRead(s));

    // With no partner there is no receiving queue to check, and the record's own queued output
    // does not stop it from reading.
    Connection* alone = newConnection(*server, nullptr);
    queueOutput(alone, bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(wantsRead(alone));
}

TEST_F(LoopTest, PartnerClosingOrBlockedStopsReading) {
    Connection* s = upstream();
    enterClosing(s->partner);
    EXPECT_FALSE(wantsRead(s)) << "closing";
    // A fresh pair, so that the closing state of the first cannot influence the second check. The
    // first pair stays on the list until TearDown.
    s = upstream();
    s->partner->tls.setWriteBlocked(true);
    EXPECT_FALSE(wantsRead(s)) << "write blocked";
}

// An upstream record's queue goes out once its connect has started: before
// that it holds a request still to be routed or looked up.
TEST_F(LoopTest, WritingNeedsASocketThatCarriesTheQueue) {
    struct Case {
        const char* name;
        bool socket;
        uint32_t flags;
        Phase phase;
        bool output;
        bool wants;
    };
    // Each row needs both a socket and queued bytes to want writing. For upstream records the
    // phase decides as well: Connecting, Relaying and Closing send the queue, while ReadingHead,
    // Resolving, ServingFromCache and IdleBetweenRequests hold it.
    const Case cases[] = {
        {"client", true, 0, Phase::ReadingHead, true, true},
        {"client, nothing queued", true, 0, Phase::Draining, false, false},
        {"client without a socket", false, 0, Phase::ReadingHead, true, false},
        {"upstream before routing", true, CF_SERVER_SIDE, Phase::ReadingHead, true, false},
        {"upstream resolving", true, CF_SERVER_SIDE, Phase::Resolving, true, false},
        {"upstream from cache", true, CF_SERVER_SIDE, Phase::ServingFromCache, true, false},
        {"upstream connecting", true, CF_SERVER_SIDE, Phase::Connecting, true, true},
        {"upstream connecting, no socket", false, CF_SERVER_SIDE, Phase::Connecting, true, false},
        {"upstream relaying", true, CF_SERVER_SIDE, Phase::Relaying, true, true},
        {"upstream idle", true, CF_SERVER_SIDE, Phase::IdleBetweenRequests, true, false},
        {"upstream closing", true, CF_SERVER_SIDE, Phase::Closing, true, true},
        {"upstream closing, drained", true, CF_SERVER_SIDE, Phase::Closing, false, false},
    };
    for (const Case& tc : cases) {
        Connection* c =
            (tc.flags & CF_SERVER_SIDE) ? newUpstreamConnection(*server, nullptr) : newConnection(*server, nullptr);
        // Replaces the flags set at creation, so the row alone determines them.
        c->flags = tc.flags;
        c->phase = tc.phase;
        // Closed with the record.
        if (tc.socket) c->fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (tc.output) queueOutput(c, "x", 1);
        EXPECT_EQ(wantsWrite(c), tc.wants) << tc.name;
    }
}

// ---- time-outs ----

struct TimeoutCase {
    const char* name;
    // Seconds since the upstream record was last active.
    int32_t idleSeconds;
    // Body bytes already passed through the framer; above 0, the response body has begun.
    int32_t bodyBytes;
    // Bytes the upstream has delivered over its lifetime. A value above 0 with no body bytes
    // stands for a connection used for an earlier exchange.
    int32_t totalIn;
    uint32_t flags;
    uint32_t peerFlags;
    // When false, the client is put back into the middle of sending its request head, and the
    // upstream's silence is not held against it.
    bool clientHeadComplete;
    bool timedOut;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const TimeoutCase& tc, std::ostream* os) { *os << tc.name; }

class TimeoutTest : public LoopTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, UpstreamRecordsTimeOutByWhatTheyHaveSeen) {
    const TimeoutCase& tc = GetParam();
    // The limit for requests sent through a peer. At 20 it is well below the general 60, so the
    // two cannot be confused.
    server->peerNet.anonProxyTimeout = 20;
    Connection* s = upstream();
    Connection* c = s->partner;
    if (!tc.clientHeadComplete) {
        c->headRead = false;
        c->requestHead.progress.started = true;
    }
    // One reading of the clock serves both the timestamp and the check, so a second passing in
    // between cannot move a case across its limit.
    int32_t now = nowSeconds();
    s->lastActive = now - tc.idleSeconds;
    s->framer = framedAfter(BodyFramer::untilClose(), tc.bodyBytes);
    s->totalIn = tc.totalIn;
    s->flags |= tc.flags;
    s->peerFlags = tc.peerFlags;

    EXPECT_EQ(checkTimeLimits(*server, now), tc.timedOut ? 1 : 0);
    // Only the upstream record is destroyed. The client stays, unpaired, with the time-out page
    // queued for it.
    EXPECT_EQ(server->connectionCount, tc.timedOut ? 1 : 2);
    if (tc.timedOut) {
        EXPECT_EQ(c->partner, nullptr);
        std::string page(c->out.data ? c->out.data + c->out.start : "");
        EXPECT_NE(page.find("Timed out"), std::string::npos);
        EXPECT_NE(page.find("img/timed_out.jpg"), std::string::npos);
    }
}

// A limit is reached when the idle time equals it: 59 stays and 60 goes before any body, 299 stays
// and 300 goes once one has begun. For a peer, 55 and 295 are already enough, five seconds less.
// Earlier traffic on the connection (totalIn 500) selects the 300-second limit, so 100 seconds
// stay, but a tunnel keeps the 60-second one and goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutTest,
    ::testing::Values(TimeoutCase{"SilentFor59Stays", 59, 0, 0, 0, 0, true, false},
                      TimeoutCase{"SilentFor60TimesOut", 60, 0, 0, 0, 0, true, true},
                      TimeoutCase{"BodyStarted299AgoStays", 299, 10, 0, 0, 0, true, false},
                      TimeoutCase{"BodyStarted300AgoTimesOut", 300, 10, 0, 0, 0, true, true},
                      TimeoutCase{"ClientStillSendingItsHeadStays", 1000, 0, 0, 0, 0, false, false},
                      TimeoutCase{"ForAPeer55sIsEnough", 55, 0, 0, 0, PF_FROM_PEER, true, true},
                      TimeoutCase{"ForAPeerWithData295sIsEnough", 295, 10, 0, 0, PF_FROM_PEER, true, true},
                      TimeoutCase{"ThroughAPeerItsOwnLimit", 20, 0, 0, 0, PF_VIA_PEER, true, true},
                      TimeoutCase{"ThroughAPeerBeforeItsLimit", 19, 0, 0, 0, PF_VIA_PEER, true, false},
                      TimeoutCase{"ReusedUpstreamWaitsUnderTheDataLimit", 100, 0, 500, 0, 0, true, false},
                      TimeoutCase{"ReusedTunnelWaitsUnderTheShortLimit", 100, 0, 500, CF_TUNNEL, 0, true, true},
                      TimeoutCase{"SocksNeverTimesOut", 1000, 0, 0, CF_SOCKS, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The upstream limits never apply to a client; only the idle limit closes
// one that has sent nothing since it connected.
TEST_F(LoopTest, ClientRecordsCloseOnlyWhenSilentPastTheIdleLimit) {
    struct Case {
        const char* name;
        int32_t limit;
        int32_t silentFor;
        int64_t bytesIn;
        bool closed;
    };
    for (const Case& tc :
         {Case{"SilentPastTheLimit", 120, 120, 0, true}, Case{"SilentUnderTheLimit", 120, 119, 0, false},
          Case{"HeadStarted", 120, 100000, 5, false}, Case{"NoLimit", 0, 100000, 0, false}}) {
        server->idleTimeOutSeconds = tc.limit;
        Connection* c = newConnection(*server, nullptr);
        // A duplicate of stderr gives the record a real descriptor that it can close without
        // closing stderr itself.
        c->fd = dup(2);
        c->bytesIn = tc.bytesIn;
        int32_t now = nowSeconds();
        c->lastActive = now - tc.silentFor;
        EXPECT_EQ(checkTimeLimits(*server, now), tc.closed ? 1 : 0) << tc.name;
        EXPECT_EQ(server->connectionCount, tc.closed ? 0 : 1) << tc.name;
        // Removes the survivor so that the next case starts from an empty list and its expected
        // counts of 0 and 1 hold.
        if (!tc.closed) destroyConnection(c);
    }
}

// ---- idle keep-alive clients ----

struct IdleCase {
    const char* name;
    int32_t limit;
    int32_t idleSeconds;
    // Exchanges already finished. With 0 the client is left in its first exchange and never moved
    // on to waiting for another request.
    int32_t exchanges;
    const char* unreadBytes;  // part of the next request already received
    bool closed;
};
void PrintTo(const IdleCase& tc, std::ostream* os) { *os << tc.name; }

class IdleTest : public LoopTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTest, KeepAliveClientsBetweenRequestsCloseAfterTheLimit) {
    const IdleCase& tc = GetParam();
    server->idleTimeOutSeconds = tc.limit;
    // A client whose exchange ended, still paired with its idle upstream.
    Connection* s = upstream();
    Connection* c = s->partner;
    c->fd = dup(2);
    c->headRead = false;
    c->exchanges = tc.exchanges;
    c->flags |= CF_KEEP_ALIVE;
    // The finished exchange no longer has a URL. The pointer is cleared after the free so that
    // destroying the record does not release it again.
    free(c->url);
    c->url = nullptr;
    s->totalIn = 500;
    if (tc.unreadBytes[0]) bufferAppend(&c->in, tc.unreadBytes, static_cast<int32_t>(strlen(tc.unreadBytes)));
    // Its first exchange still runs, or it waits for (or reads) its next head.
    if (tc.exchanges > 0) enterNextExchange(c);
    int32_t now = static_cast<int32_t>(time(nullptr));
    c->lastActive = now - tc.idleSeconds;
    // The upstream is kept freshly active, so that only the client's silence can account for a
    // closed record.
    s->lastActive = now;

    EXPECT_EQ(checkTimeLimits(*server, now), tc.closed ? 1 : 0);
    if (tc.closed) {
        // The client is gone; its upstream is marked and follows with the closing records.
        ASSERT_EQ(server->connectionCount, 1);
        EXPECT_EQ(server->connections, s);
        EXPECT_EQ(s->partner, nullptr);
        closeMarkedRecords(*server);
        EXPECT_EQ(server->connectionCount, 0);
    } else {
        EXPECT_EQ(server->connectionCount, 2);
    }
}

// The idle limit is inclusive too: 119 seconds stay, 120 close. Part of a next request does not
// extend it, a client with no finished exchange is exempt even at 1000 seconds, and a limit of 0
// switches the check off.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdleTest,
    ::testing::Values(IdleCase{"IdleFor119Stays", 120, 119, 1, "", false},
                      IdleCase{"IdleFor120Closes", 120, 120, 1, "", true}, IdleCase{"ItsOwnLimit", 10, 10, 3, "", true},
                      // A next request begun and not sent on is stalled, not busy.
                      IdleCase{"NextRequestBegunStays", 120, 119, 1, "GET http://a/ HTTP/1.1\r\n", false},
                      IdleCase{"NextRequestStalledCloses", 120, 120, 1, "GET http://a/ HTTP/1.1\r\n", true},
                      IdleCase{"BeforeItsFirstRequestStays", 120, 1000, 0, "", false},
                      IdleCase{"NoLimitWhenZero", 0, 100000, 1, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, AtTheLimitClientsInAHeadGoBeforeIdleOnesTheLongestFirst) {
    int32_t now = static_cast<int32_t>(time(nullptr));
    // quietFor is the age of the last activity and headFor the age of the unfinished head; headFor
    // is used only when part is not empty.
    auto client = [&](int32_t quietFor, int32_t headFor, const char* part) {
        ClientConnection* c = clientOf(newConnection(*server, nullptr));
        c->fd = dup(2);
        c->flags |= CF_KEEP_ALIVE;
        c->exchanges = 1;
        c->lastActive = now - quietFor;
        if (part[0] != '\0') {
            bufferAppend(&c->in, part, static_cast<int32_t>(strlen(part)));
            c->headStarted = now - headFor;
        }
        enterNextExchange(c);
        return c;
    };
    Connection* idle = client(500, 0, "");
    // Its last byte came just now; its head began before the other's.
    Connection* longHead = client(0, 30, "GET http://a/ HTTP/1.1\r\nX: ");
    Connection* shortHead = client(20, 20, "GET http://b/");
    // Notes the records, closes one, and returns the one missing from the list. That pointer may
    // refer to freed memory, so it is only compared and never followed.
    auto closedNext = [&] {
        std::vector<Connection*> before;
        for (Connection* c = server->connections; c; c = c->next) before.push_back(c);
        EXPECT_EQ(closeOldestIdleClient(*server), 1);
        for (Connection* c : before) {
            bool left = false;
            for (Connection* d = server->connections; d; d = d->next) left = left || d == c;
            if (!left) return c;
        }
        // The cast gives both returns the same type, which the deduced return type of the lambda
        // requires.
        return static_cast<Connection*>(nullptr);
    };
    // Clients with a begun head go first, ordered by the age of that head: 30 seconds before 20,
    // although the first was active just now. The idle client goes last despite its 500 quiet
    // seconds.
    EXPECT_EQ(closedNext(), longHead);
    EXPECT_EQ(closedNext(), shortHead);
    EXPECT_EQ(closedNext(), idle);
    EXPECT_EQ(closeOldestIdleClient(*server), 0);
}

TEST_F(LoopTest, AtTheLimitTheLongestIdleClientGoesFirst) {
    int32_t now = static_cast<int32_t>(time(nullptr));
    auto idleClient = [&](int32_t idleFor) {
        Connection* c = newConnection(*server, nullptr);
        c->fd = dup(2);
        c->flags |= CF_KEEP_ALIVE;
        c->exchanges = 1;
        c->lastActive = now - idleFor;
        enterNextExchange(c);
        return c;
    };
    Connection* recent = idleClient(5);
    Connection* oldest = idleClient(50);
    Connection* middle = idleClient(20);
    // Quiet for 1000 seconds, longer than the others, yet it must never be picked because its
    // exchange is still running.
    Connection* busy = upstream()->partner;  // in the middle of an exchange
    busy->exchanges = 4;
    busy->lastActive = now - 1000;

    EXPECT_EQ(closeOldestIdleClient(*server), 1);
    // Three idle clients, the busy one and its upstream make five records, so four remain after
    // the first close and two once the idle ones are gone.
    EXPECT_EQ(server->connectionCount, 4);
    for (Connection* c = server->connections; c; c = c->next) EXPECT_NE(c, oldest);
    EXPECT_EQ(closeOldestIdleClient(*server), 1);
    EXPECT_EQ(closeOldestIdleClient(*server), 1);
    EXPECT_EQ(closeOldestIdleClient(*server), 0);
    EXPECT_EQ(server->connectionCount, 2);
    (void)recent;
    (void)middle;
}

// Limits are checked by the records' timers; a record marked for closing
// goes with the closing ones, whatever its limits say.
TEST_F(LoopTest, MarkedRecordsCloseAndAreLeftOutOfTheLimitChecks) {
    Connection* s = upstream();
    Connection* c = s->partner;
    // Far past the 60-second limit, so the check would count this record if it were not marked for
    // closing.
    s->lastActive = static_cast<int32_t>(time(nullptr)) - 1000;
    enterClosing(s);
    EXPECT_EQ(checkTimeLimits(*server, nowSeconds()), 0);
    EXPECT_EQ(server->connectionCount, 2);
    enterClosing(c);
    closeMarkedRecords(*server);
    EXPECT_EQ(server->connectionCount, 0);
}

}  // namespace

namespace {

// "./server.info" lives in the working directory; each test gets its own.
class ServerInfoTest : public LoopTest {
protected:
    // As a member it is constructed before SetUp and destroyed after TearDown, so the directory is
    // there for the whole test.
    unit_support::ScopedWorkDir workDir{"core"};
    // Builds one saved block: a four-byte length, most significant byte first, then the record's
    // leading kStatsImageSize bytes as they lie in memory. A different lengthWord changes only the
    // announced length, not the number of bytes that follow.
    static std::string block(int64_t requests, uint32_t lengthWord = kStatsImageSize) {
        StatsRecord r{};
        r.total.requests = requests;
        r.startTime = 12345;
        unsigned char len[4] = {static_cast<unsigned char>(lengthWord >> 24),
                                static_cast<unsigned char>(lengthWord >> 16),
                                static_cast<unsigned char>(lengthWord >> 8), static_cast<unsigned char>(lengthWord)};
        return std::string(reinterpret_cast<char*>(len), 4) + std::string(reinterpret_cast<char*>(&r), kStatsImageSize);
    }
    static void writeInfo(const std::string& bytes) {
        FILE* f = fopen("server.info", "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
};

TEST_F(ServerInfoTest, CountersSurviveASaveAndLoadButUptimeDoesNot) {
    // Each of the four records gets a value in a different place (totals, an hour, a weekday), so
    // a block restored into the wrong record would show.
    server->stats().statsTotal.total.requests = 7;
    server->stats().statsCached.total.requests = 3;
    server->stats().statsNonWeb.hours[5].bytes = 1000;
    server->stats().statsAnon.weekdays[2].requests = 4;
    server->stats().statsTotal.startTime = 111;
    saveServerInfo(*server);

    FILE* f = fopen("server.info", "rb");
    ASSERT_NE(f, nullptr);
    std::string bytes = streamText(f);
    fclose(f);
    ASSERT_EQ(bytes.size(), 4u * (4 + kStatsImageSize));
    // 0x0234 is 564, the image size, so the whole file has 4 * 568 = 2272 bytes. The explicit
    // length is needed because the literal begins with zero bytes, where a plain C string would
    // end.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\x02\x34", 4));

    ServerState* fresh = new ServerState{};
    // The start time belongs to the running process: loading must leave 222 in place and not bring
    // back the saved 111.
    fresh->stats().statsTotal.startTime = 222;
    loadServerInfo(*fresh);
    EXPECT_EQ(fresh->stats().statsTotal.total.requests, 7);
    EXPECT_EQ(fresh->stats().statsCached.total.requests, 3);
    EXPECT_EQ(fresh->stats().statsNonWeb.hours[5].bytes, 1000);
    EXPECT_EQ(fresh->stats().statsAnon.weekdays[2].requests, 4);
    EXPECT_EQ(fresh->stats().statsTotal.startTime, 222);
    delete fresh;
}

TEST_F(ServerInfoTest, BlockWithAnotherLengthIsSkippedAndReadingGoesOn) {
    // The second length word is wrong; the next block is read from right after it.
    writeInfo(block(1) + std::string("\0\0\x02\x33", 4) + block(3) + block(4));
    server->stats().statsCached.total.requests = 99;
    loadServerInfo(*server);
    EXPECT_EQ(server->stats().statsTotal.total.requests, 1);
    // 0x0233 is 563, one less than expected, so this record keeps its 99. No image follows the bad
    // word; skipping one would lose the third block.
    EXPECT_EQ(server->stats().statsCached.total.requests, 99);
    EXPECT_EQ(server->stats().statsNonWeb.total.requests, 3);
    EXPECT_EQ(server->stats().statsAnon.total.requests, 4);
}

TEST_F(ServerInfoTest, MissingOrTruncatedFileKeepsWhatIsNotThere) {
    server->stats().statsAnon.total.requests = 5;
    loadServerInfo(*server);
    EXPECT_EQ(server->stats().statsAnon.total.requests, 5);

    // A complete first block, then only two bytes of the next length word. The first is loaded,
    // and the records after it keep their values.
    writeInfo(block(8) + block(9).substr(0, 2));
    loadServerInfo(*server);
    EXPECT_EQ(server->stats().statsTotal.total.requests, 8);
    EXPECT_EQ(server->stats().statsAnon.total.requests, 5);
}

TEST_F(ServerInfoTest, SavedEvenWithEveryDescriptorInUse) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A low limit keeps the loop that uses up the descriptors short.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Has to run while a descriptor is still to be had; the save below depends on this reserve
    // once the table is full.
    reserveSpareDescriptor();
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) != -1;) taken.push_back(fd);
    // Kept at once, since later calls may overwrite errno. EMFILE proves that the loop ended
    // because the table was full.
    int dupError = errno;
    server->stats().statsTotal.total.requests = 9;
    saveServerInfo(*server);
    // Descriptors and limit are restored before any assertion, because a failing ASSERT returns
    // immediately and would leave later tests in this process without descriptors.
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(dupError, EMFILE);
    EXPECT_EQ(errorLog(), "");
    // Cleared so that the 9 expected below can come only from the file.
    server->stats().statsTotal.total.requests = 0;
    loadServerInfo(*server);
    EXPECT_EQ(server->stats().statsTotal.total.requests, 9);
}

TEST_F(ServerInfoTest, UnwritableFileIsReported) {
    // A directory of that name makes opening the file for writing fail even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir("server.info", 0700), 0);
    saveServerInfo(*server);
    rmdir("server.info");
    EXPECT_EQ(countOf(errorLog(), "cannot save to server info file: ./server.info,err:"), 1);
}

}  // namespace

}  // namespace marrowfen
