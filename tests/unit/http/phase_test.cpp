// The phases the two records of an exchange go through as an origin answers
// and the client takes the answer.
#include <string>

#include "records/phase.h"
#include "relay_fixture.h"

namespace marrowfen {

namespace {

struct RoadCase {
    const char* name;
    std::string response;
    bool keepAlive;  // the client asked to keep its connection
    Phase upstreamAfter;
    Phase clientAfter;    // once the answer has been read
    Phase clientDrained;  // once the browser has taken what was queued
};

const RoadCase kRoads[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, Phase::IdleBetweenRequests, Phase::Draining,
     Phase::IdleBetweenRequests},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
     Phase::IdleBetweenRequests, Phase::Draining, Phase::IdleBetweenRequests},
    {"not kept", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Phase::IdleBetweenRequests,
     Phase::Draining, Phase::Closing},
    {"head in part", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true, Phase::WaitingForResponseHead, Phase::Relaying,
     Phase::Relaying},
    {"body in part", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, Phase::Relaying, Phase::Relaying,
     Phase::Relaying},
    {"until close", "HTTP/1.1 200 OK\r\n\r\nsome", true, Phase::Relaying, Phase::Relaying, Phase::Relaying},
    {"switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", true, Phase::Tunnel,
     Phase::Tunnel, Phase::Tunnel},
};

class Road : public RelayPair, public ::testing::WithParamInterface<RoadCase> {};
class PhaseRoad : public RelayPair {};

TEST_P(Road, RecordsFollowTheAnswer) {
    const RoadCase& t = GetParam();
    if (!t.keepAlive) client->flags &= ~CF_KEEP_ALIVE;
    // The fixture's request (without a body) has been routed onto a kept
    // connection.
    client->framer = BodyFramer::none();
    enterRelaying(client);
    enterConnected(upstream);
    ASSERT_EQ(upstream->phase, Phase::WaitingForResponseHead);

    EXPECT_EQ(1, originSends(t.response));
    EXPECT_STREQ(phaseName(upstream->phase), phaseName(t.upstreamAfter));
    EXPECT_STREQ(phaseName(client->phase), phaseName(t.clientAfter));
    EXPECT_TRUE(phaseAgrees(upstream));
    EXPECT_TRUE(phaseAgrees(client));

    browserReceives();
    EXPECT_STREQ(phaseName(client->phase), phaseName(t.clientDrained));
    EXPECT_TRUE(phaseAgrees(client));
}

INSTANTIATE_TEST_SUITE_P(Phases, Road, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return caseName(info.param.name); });

TEST_F(PhaseRoad, NextHeadTakesAnIdleClientBackToReadingIt) {
    client->framer = BodyFramer::none();
    enterRelaying(client);
    enterConnected(upstream);
    originSends("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    browserReceives();
    ASSERT_EQ(client->phase, Phase::IdleBetweenRequests);
    sendAll(browser, "GE");
    EXPECT_EQ(After::Keep, readHandler(client));
    EXPECT_STREQ(phaseName(client->phase), phaseName(Phase::ReadingHead));
}

// A kept connection carries a CONNECT at once, but its client hears of it
// first; through a peer the far end tells it, and the tunnel relays at once.
TEST_F(PhaseRoad, AKeptConnectionTellsATunnelsClientBeforeItRelays) {
    for (bool viaPeer : {false, true}) {
        Connection* s = newUpstreamConnection(*server, nullptr);
        s->flags |= CF_TUNNEL;
        s->headRead = true;
        if (viaPeer) s->peerFlags |= PF_VIA_PEER;
        enterConnected(s);
        EXPECT_STREQ(phaseName(s->phase), phaseName(viaPeer ? Phase::Tunnel : Phase::Connecting)) << viaPeer;
        EXPECT_EQ(connectPending(s), !viaPeer);
        destroyConnection(s);
    }
    client->flags |= CF_TUNNEL;
    upstream->flags |= CF_TUNNEL;
    upstream->headRead = true;
    enterRelaying(client);
    enterConnected(upstream);
    queueOutput(upstream, "early", 5);
    EXPECT_EQ(After::Keep, writeHandler(upstream));
    EXPECT_STREQ(phaseName(upstream->phase), phaseName(Phase::Tunnel));
    EXPECT_FALSE(connectPending(upstream));
    EXPECT_EQ(unsent(client), "HTTP/1.0 200 Connection established\r\n\r\n");
    EXPECT_EQ(drain(origin), "early");
}

// Flags set behind the phase's back are what the debug checks catch.
TEST_F(PhaseRoad, FlagsSetBesideThePhaseDisagree) {
    struct Stray {
        const char* name;
        void (*apply)(Connection*);
    };
    const Stray strays[] = {
        {"cache file", [](Connection* c) { c->answeredFromCache = true; }},
    };
    for (const Stray& s : strays) {
        UpstreamConnection stray{};
        stray.flags = CF_SERVER_SIDE;
        ASSERT_TRUE(phaseAgrees(&stray));
        s.apply(&stray);
        EXPECT_FALSE(phaseAgrees(&stray)) << s.name;
    }
    enterResolving(upstream);
    EXPECT_TRUE(phaseAgrees(upstream));
    enterClosing(upstream);
    EXPECT_TRUE(phaseAgrees(upstream)) << "closing stands over the lookup";
}

}  // namespace

}  // namespace marrowfen
