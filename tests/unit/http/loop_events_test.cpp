#include "http/loop_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "http/router.h"
#include "router_fixture.h"

namespace marrowfen {

namespace {

TEST_F(RecordTest, StillConnectingUntilTheFirstByteIsSent) {
    Connection* c = newClient();
    Connection* s = newConnection(*server, c);
    EXPECT_FALSE(stillConnecting(s));
    queueOutput(s, "GET / HTTP/1.1\r\n\r\n", 18);
    EXPECT_TRUE(stillConnecting(s));
    s->bytesOut = 1;
    EXPECT_FALSE(stillConnecting(s));
    // A tunnel's connect lasts until it completes, with nothing queued.
    Connection* t = newConnection(*server, newClient());
    t->flags |= CF_TUNNEL;
    enterConnecting(t);
    EXPECT_TRUE(stillConnecting(t));
    queueOutput(c, "x", 1);
    EXPECT_FALSE(stillConnecting(c));
}

// A hang-up or an error on an upstream socket: the next candidate while the
// connect is still under way, else the page the client hears and the end of
// the upstream record.
struct SocketEventCase {
    const char* name;
    bool error;        // onSocketError, else onHangUp
    bool sentRequest;  // the request has left: no longer connecting
    bool viaPeer;
    bool nextCandidate;  // one more address to try
    // The upstream record survives the event, now connected to the next candidate.
    bool stays;
    const char* page;  // expected in the client's queue, "" for none
};
void PrintTo(const SocketEventCase& tc, std::ostream* os) { *os << tc.name; }

class SocketEventTest : public RecordTest, public ::testing::WithParamInterface<SocketEventCase> {};

TEST_P(SocketEventTest, ConnectFailuresGoOnOrEndWithTheirPage) {
    const SocketEventCase& tc = GetParam();
    Listener origin;
    Listener next("127.0.0.3");
    std::string request = "GET " + origin.url("/") + " HTTP/1.1\r";
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {request.c_str()}), 1);
    UpstreamConnection* s = upstreamOf(c->partner);
    ASSERT_EQ(routeRequest(c), 1);
    if (tc.sentRequest) s->bytesOut = 10;
    if (tc.viaPeer) s->peerFlags |= PF_VIA_PEER;
    if (tc.nextCandidate) {
        s->candidates = static_cast<Candidate*>(calloc(1, sizeof(Candidate)));
        s->candidates[0] = {next.addr, htons(static_cast<uint16_t>(next.port)), 0};
        s->candidateCount = 1;
    }
    EXPECT_EQ(stillConnecting(s), !tc.sentRequest);

    After after = tc.error ? onSocketError(s) : onHangUp(s);
    EXPECT_EQ(after, tc.stays ? After::Keep : After::DestroyNow);
    if (after == After::DestroyNow) destroyConnection(s);  // as the loop does

    EXPECT_EQ(server->connectionCount, tc.stays ? 2 : 1);
    if (tc.stays) {
        EXPECT_EQ(s->connectedAddr, next.addr);
        EXPECT_TRUE(next.acceptOne());
    } else {
        EXPECT_EQ(c->partner, nullptr);
    }
    std::string heard = unread(c->out);
    if (tc.page[0] == '\0') {
        EXPECT_EQ(heard, "");
    } else {
        EXPECT_NE(heard.find(tc.page), std::string::npos) << heard;
        EXPECT_NE(heard.find("Diagnose Connection"), std::string::npos);
    }
}

// Two cases offer a candidate after the request has left, and it must not be tried: the hang-up
// then ends silently, the error still brings a page. The first text includes its tag so that the
// peer wording, which starts alike, cannot match it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketEventTest,
    ::testing::Values(
        SocketEventCase{"HangUpWhileConnecting", false, false, false, false, false, "Could not connect<p />"},
        SocketEventCase{"HangUpWhileConnectingToAPeer", false, false, true, false, false,
                        "Could not connect to any proxy"},
        SocketEventCase{"HangUpWhileConnectingTriesTheNextAddress", false, false, false, true, true, ""},
        SocketEventCase{"HangUpAfterTheRequestLeftEndsWithoutAWord", false, true, false, true, false, ""},
        SocketEventCase{"ErrorWhileConnecting", true, false, false, false, false, "Error with connection"},
        SocketEventCase{"ErrorWhileConnectingTriesTheNextAddress", true, false, false, true, true, ""},
        SocketEventCase{"ErrorAfterTheRequestLeft", true, true, false, true, false, "Error with connection"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace marrowfen
