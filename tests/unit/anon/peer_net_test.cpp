#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "anon/peer_net.h"
#include "http/exchange.h"
#include "http/router.h"
#include "unit/anon/home_base.h"
#include "unit/anon/peer_fixture.h"
#include "unit/support/observed.h"

namespace marrowfen {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Polls every 5 ms and gives up after 10 seconds, so a hang becomes a failed assertion. The steady
// clock keeps changes of the system time out of it. The condition runs on the calling thread
// without a lock, so it must lock what it reads if another thread writes it.
bool waitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that cannot be opened gives an empty string, so a caller that checks the size notices it.
std::string fileBytes(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- keys

using Keys = PeerNetTest;

TEST_F(Keys, FirstStartMakesThreeSecretKeysReplacedAtTheFirstCheck) {
    loadPeerKeys(net());
    EXPECT_EQ(net().keyChangeTime, 0);
    // Copied, because the rotation below shifts the array itself.
    uint32_t first[3];
    memcpy(first, net().keys, sizeof first);
    for (uint32_t key : first) {
        EXPECT_NE(key, 0u);
        EXPECT_LT(key, 0x80000000u);
    }
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[1], first[2]);

    // A keyChangeTime of 0 counts as due. The new key goes into slot 0, the others move up one
    // place and the oldest drops out.
    rotateKeyIfDue(net());
    EXPECT_EQ(net().keys[1], first[0]);
    EXPECT_EQ(net().keys[2], first[1]);
    EXPECT_NE(net().keys[0], first[0]);
    // now() is read after the rotation and may already show the next second; hence the 1 second of
    // tolerance.
    EXPECT_GE(net().keyChangeTime, now() + net().keyInterval - 1);

    // Not yet due: nothing moves.
    uint32_t current = net().keys[0];
    rotateKeyIfDue(net());
    EXPECT_EQ(net().keys[0], current);
}

// A worker follows the master's view; one it cannot read whole (the master
// died in the middle of a write, the generation stays odd) is not waited for
// without end: the last copy it took answers.
TEST_F(Keys, AWorkerFallsBackToItsLastCopyWhenTheMastersViewStaysTorn) {
    PeerShare share{};
    net().share = &share;
    uint32_t published[3] = {0x11, 0x22, 0x33};
    memcpy(net().keys, published, sizeof published);
    sharePeerNet(net());  // as the master
    net().shareFollows = 1;
    memset(net().keys, 0, sizeof net().keys);
    peerNetTick(net(), now());
    EXPECT_TRUE(isOwnKey(net(), 0x22));

    share.generation++;  // a write begun and never ended
    share.view.keys[0] = 0x44;
    EXPECT_FALSE(isOwnKey(net(), 0x44));
    EXPECT_TRUE(isOwnKey(net(), 0x11));
    peerNetTick(net(), now());
    EXPECT_EQ(0x11u, net().keys[0]);

    share.generation++;  // a later write that ended
    peerNetTick(net(), now());
    EXPECT_TRUE(isOwnKey(net(), 0x44));
    net().share = nullptr;
}

TEST_F(Keys, AKeyIsAcceptedForTwoRotationsAndRefusedAfterThree) {
    // The key slots still hold zeros, so a plain comparison would accept 0. Zero has to be refused
    // by itself.
    EXPECT_FALSE(isOwnKey(net(), 0)) << "no key yet: nothing may pass";
    loadPeerKeys(net());
    uint32_t key = net().keys[0];
    for (int rotation = 1; rotation <= 3; rotation++) {
        // Makes the rotation due again without waiting for the interval. The key moves from slot 0
        // to slot 1, then to slot 2, and the third rotation pushes it out.
        net().keyChangeTime = 0;
        rotateKeyIfDue(net());
        EXPECT_EQ(isOwnKey(net(), key), rotation < 3) << "after rotation " << rotation;
    }
    EXPECT_TRUE(isOwnKey(net(), net().keys[0]));
    EXPECT_FALSE(isOwnKey(net(), 0));
}

TEST_F(Keys, SavedKeysComeBackAtTheNextStartAndOnlyTheOwnerMayReadThem) {
    // A file left with wider rights is narrowed.
    std::ofstream("prevAnonKeys.lst") << "old";
    // Sets the wide rights explicitly, since the umask may already have narrowed those of the new
    // file.
    chmod("prevAnonKeys.lst", 0644);
    loadPeerKeys(net());
    net().keyChangeTime = 0x12345678;
    savePeerKeys(net());

    struct stat st {};
    ASSERT_EQ(stat("prevAnonKeys.lst", &st), 0);
    // Four words of 4 bytes: the change time first, then the three keys, in the byte order of the
    // machine.
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes = fileBytes("prevAnonKeys.lst");
    uint32_t words[4];
    memcpy(words, bytes.data(), sizeof words);
    EXPECT_EQ(words[0], 0x12345678u);
    EXPECT_EQ(words[1], net().keys[0]);
    EXPECT_EQ(words[3], net().keys[2]);

    // A second record stands for the next start of the server. The fixture knows nothing of it, so
    // the test itself frees it and destroys its lock.
    PeerNet restarted{};
    initPeerNet(restarted, *server);
    loadPeerKeys(restarted);
    EXPECT_EQ(restarted.keyChangeTime, 0x12345678);
    EXPECT_EQ(memcmp(restarted.keys, net().keys, sizeof restarted.keys), 0);
    freePeerNet(restarted);
    pthread_mutex_destroy(&restarted.lock);
}

TEST_F(Keys, ATruncatedKeysFileGivesFreshKeys) {
    // Seven bytes are less than the 16 of a whole file. The keys are then made anew and the change
    // time stays 0, which makes a rotation due at once.
    std::ofstream("prevAnonKeys.lst") << "1234567";
    loadPeerKeys(net());
    EXPECT_EQ(net().keyChangeTime, 0);
    for (uint32_t key : net().keys) EXPECT_NE(key, 0u);
}

TEST_F(Keys, AnUnwritableKeysFileIsLogged) {
    // A directory of that name cannot be opened for writing, whatever rights the user running the
    // test has.
    std::filesystem::create_directory("prevAnonKeys.lst");
    savePeerKeys(net());
    EXPECT_THAT(logged(), HasSubstr("Cannot open anonkeys file: prevAnonKeys.lst, "));
}

// ---- the home base's answer

std::string withHeaderLength(std::string body, uint32_t length) {
    // Only the length word changes, so the header can claim more than the body holds. The body
    // must have at least 4 bytes.
    uint32_t word = htonl(length);
    memcpy(body.data(), &word, sizeof word);
    return body;
}

using HomeBaseAnswer = PeerNetTest;

// The four header words need 16 bytes, so 15 is one too few. The entries start at 4 plus the
// header length: with 40 that is byte 44 of a 32-byte body, and with 12 it is byte 16, the very
// end of a body without entries. With 0xffffffff the sum would wrap to 3 in 32 bits and look
// valid, so the length has to be checked without that overflow.
TEST_F(HomeBaseAnswer, BrokenAnswersFailAndKeepThePreviousList) {
    install({member(3, 9000, 0x111, now())});
    net().clockDelta = 7;
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    } cases[] = {
        {"short", std::string(15, '\0'), "Home base answer too short: 15 bytes"},
        {"empty", "", "Home base answer too short: 0 bytes"},
        {"header past the end", withHeaderLength(StandInHomeBase::answer(100, 0, std::string(16, 'x')), 40),
         "Home base answer without peers"},
        {"header to the end", StandInHomeBase::answer(100, 0, ""), "Home base answer without peers"},
        {"huge header", withHeaderLength(StandInHomeBase::answer(100, 0, std::string(16, 'x')), 0xffffffffu),
         "Home base answer without peers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rewind(server->errorLog);
        auto body = reinterpret_cast<const unsigned char*>(c.body.data());
        EXPECT_EQ(acceptHomeBaseAnswer(net(), body, static_cast<int32_t>(c.body.size()), now()), 0);
        EXPECT_THAT(logged(), HasSubstr(c.message));
        EXPECT_EQ(net().pendingPeers, nullptr);
        // With nothing pending the tick must leave the earlier entry in place; an empty list
        // handed over by mistake would show here as a count of 0.
        peerNetTick(net(), now());
        EXPECT_EQ(net().peerCount, 1);
        EXPECT_EQ(net().clockDelta, 7);
    }
}

TEST_F(HomeBaseAnswer, TheListBehindTheHeaderBlockIsInstalledByTheLoop) {
    std::string entries = wire({member(3, 9000, 0x111, 500), member(4, 9001, 0x222, 600)});
    uint32_t publicAddr = inet_addr("192.0.2.7");
    // A header block longer than its three words: the rest is skipped.
    std::string body = StandInHomeBase::answer(1000, publicAddr, entries, 20);
    auto bytes = reinterpret_cast<const unsigned char*>(body.data());
    // The entries start at byte 24, behind the length word and 20 header bytes. The clock
    // difference is the local time minus that of the home base: 1060 - 1000 = 60.
    ASSERT_EQ(acceptHomeBaseAnswer(net(), bytes, static_cast<int32_t>(body.size()), 1060), 1);
    EXPECT_EQ(net().clockDelta, 60);
    EXPECT_EQ(net().publicAddr, publicAddr);
    EXPECT_EQ(net().peerCount, 0) << "the registration thread does not touch the list";

    peerNetTick(net(), 1060);
    ASSERT_EQ(net().peerCount, 2);
    EXPECT_EQ(net().peers[1].addr, htonl(0x7f000004));
    EXPECT_EQ(net().peers[1].port, htons(9001));
    EXPECT_EQ(net().peers[1].key, htonl(0x222));
    // Entry times travel big-endian and are in host order once installed, while address, port and
    // key stay in network order.
    EXPECT_EQ(net().peers[1].time, 600u);
    EXPECT_EQ(net().pendingPeers, nullptr);
}

// The difference, -1300000000, fits into 32 signed bits although the home base time does not. Read
// as signed, 3000000000 would become -1294967296, and subtracting that would overflow.
TEST_F(HomeBaseAnswer, AHomeBaseTimePastTheSignedRangeGivesItsDifference) {
    std::string body = StandInHomeBase::answer(3000000000u, 0, wire({member(3, 9000, 0x111, 500)}));
    auto bytes = reinterpret_cast<const unsigned char*>(body.data());
    ASSERT_EQ(acceptHomeBaseAnswer(net(), bytes, static_cast<int32_t>(body.size()), 1700000000), 1);
    EXPECT_EQ(net().clockDelta, 1700000000 - 3000000000ll);
}

// ---- installing the list

using PeerList = PeerNetTest;

// An entry followed later by one with the same address and port gets time 0 but stays in the list,
// so the count remains 6. Here 200 gives way to 500 and 300 to 600, while 400 stays because its
// port differs.
TEST_F(PeerList, OnlyTheLatestRegistrationOfAMemberStaysFresh) {
    install({member(3, 9000, 1, 100), member(4, 9000, 2, 200), member(3, 9000, 3, 300), member(4, 9001, 4, 400),
             member(4, 9000, 5, 500), member(3, 9000, 6, 600)});
    ASSERT_EQ(net().peerCount, 6);
    uint32_t times[6];
    for (int i = 0; i < 6; i++) times[i] = net().peers[i].time;
    // The very first entry is never looked at; another port is another member.
    EXPECT_THAT(times, ::testing::ElementsAre(100u, 0u, 0u, 400u, 500u, 600u));
}

TEST_F(PeerList, TwentyEntriesInstallSixteenAndAPartialEntryIsDropped) {
    std::vector<PeerEntry> entries;
    for (int i = 0; i < 20; i++) entries.push_back(member(10 + i, 9000, 0x100u + i, 1000u + i));
    install(entries);
    // The surplus is cut from the end: the last entry kept is number 15, with key 0x100 + 15 =
    // 0x10f.
    ASSERT_EQ(net().peerCount, kMaxPeers);
    EXPECT_EQ(net().peers[15].key, htonl(0x10f));
    EXPECT_EQ(net().peers[15].time, 1015u);

    // The seven extra bytes do not fill an entry. The count falls from 16 to 1, because a new list
    // replaces the old one and is not added to it.
    std::string bytes = wire({member(3, 9000, 1, 5)}) + "partial";
    installPeerList(net(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(net().peerCount, 1);
}

// A candidate refers to its entry by position. Both lists have one entry, so a reference kept
// across the change would point at member 4, which the request never used.
TEST_F(PeerList, CandidatesLoseTheirEntriesWhenAListReplacesThem) {
    install({member(3, 9000, 0x111, now())});
    Connection* s = exchange();
    ASSERT_EQ(choosePeers(s), PEERS_CHOSEN);
    ASSERT_NE(currentPeerEntry(s), nullptr);
    install({member(4, 9000, 0x222, now())});
    EXPECT_EQ(currentPeerEntry(s), nullptr);
    // Failures of the old candidate no longer land on the new entry.
    notePeerFailure(s);
    EXPECT_EQ(net().peers[0].fails, 0);
}

// ---- eligibility and choice

using ChoosePeers = PeerNetTest;

TEST_F(ChoosePeers, EligibilityExcludesFailingPeersThisMemberAndLocalhost) {
    loadPeerKeys(net());
    net().anonPort = 9000;
    net().publicAddr = htonl(0x7f000009);
    struct Case {
        const char* name;
        PeerEntry entry;
        bool eligible;
    } cases[] = {
        {"ordinary", member(3, 9000, 0x111, 1), true},
        {"two failures", member(3, 9000, 0x111, 1, 2), true},
        {"three failures", member(3, 9000, 0x111, 1, 3), false},
        {"own current key", member(3, 9000, net().keys[0], 1), false},
        {"own oldest key", member(3, 9000, net().keys[2], 1), false},
        {"at 127.0.0.1", member(1, 9001, 0x111, 1), false},
        {"this member", member(9, 9000, 0x111, 1), false},
        {"this address, other port", member(9, 9001, 0x111, 1), true},
    };
    for (const Case& c : cases) EXPECT_EQ(isPeerEligible(net(), c.entry), c.eligible) << c.name;
}

TEST_F(ChoosePeers, WithoutUsablePeersTheRequestGoesDirectOrIsRefused) {
    loadPeerKeys(net());
    struct Case {
        const char* name;
        std::vector<PeerEntry> list;
        const char* page;
    } cases[] = {
        {"no list", {}, "Did not download any proxys from home proxy"},
        {"only itself", {member(3, 9000, net().keys[0], static_cast<uint32_t>(now()))}, "No working anon proxys."},
        {"only stale", {member(3, 9000, 0x111, 1)}, "No working anon proxys."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.list);
        for (int abort : {0, 1}) {
            net().anonProxyFailAbort = abort;
            UpstreamConnection* s = upstreamOf(exchange());
            EXPECT_EQ(choosePeers(s), abort ? PEERS_REFUSED : PEERS_NONE);
            EXPECT_EQ(s->candidateCount, 0);
            std::string page = pending(s->partner);
            if (abort)
                EXPECT_THAT(page, HasSubstr(c.page));
            else
                EXPECT_EQ(page, "");
            // A refusal ends the upstream at the loop's next pass; the client
            // stays for its page.
            unit_support::runClosePass(*server);
            EXPECT_EQ(server->connectionCount, abort ? 1 : 2);
            while (server->connections) destroyConnection(server->connections);
        }
    }
}

// The network stays IPv4: an IPv6 literal is refused, with members or not.
TEST_F(ChoosePeers, AnIpv6TargetIsRefusedWhateverTheList) {
    loadPeerKeys(net());
    uint32_t t = static_cast<uint32_t>(now());
    for (const std::vector<PeerEntry>& list : {std::vector<PeerEntry>{}, {member(3, 9000, 0x111, t)}}) {
        install(list);
        net().anonProxyFailAbort = 0;
        UpstreamConnection* s = upstreamOf(exchange());
        s->urlParts.host = "[2001:db8::1]";
        EXPECT_EQ(choosePeers(s), PEERS_REFUSED);
        EXPECT_EQ(s->candidateCount, 0);
        EXPECT_THAT(pending(s->partner), HasSubstr("No working anon proxys."));
        while (server->connections) destroyConnection(server->connections);
    }
}

TEST_F(ChoosePeers, OneUsablePeerFillsAllFiveCandidates) {
    loadPeerKeys(net());
    uint32_t t = static_cast<uint32_t>(now());
    install({member(3, 9000, 0x111, t), member(5, 9002, net().keys[0], t)});
    UpstreamConnection* s = upstreamOf(exchange());
    ASSERT_EQ(choosePeers(s), PEERS_CHOSEN);
    ASSERT_EQ(s->candidateCount, kMaxCandidates);
    for (int i = 0; i < kMaxCandidates; i++) {
        EXPECT_EQ(s->candidates[i].addr, ipv4Address(htonl(0x7f000003)));
        EXPECT_EQ(s->candidates[i].peerRef, 1);
    }
    EXPECT_EQ(s->nextCandidate, 1);
    EXPECT_EQ(s->targetAddr, ipv4Address(htonl(0x7f000003)));
    EXPECT_EQ(s->targetPort, htons(9000));
    EXPECT_EQ(currentPeerEntry(s), &net().peers[0]);
}

TEST_F(ChoosePeers, OnlyFreshEligibleMembersAreChosen) {
    loadPeerKeys(net());
    uint32_t fresh = static_cast<uint32_t>(now());
    std::vector<PeerEntry> list = {member(20, 9000, 0x999, 1)};  // stale: before it the walk stops
    for (int i = 0; i < 10; i++) list.push_back(member(30 + i, 9000, 0x100u + i, fresh, i == 4 ? 3 : 0));
    install(list);
    UpstreamConnection* s = upstreamOf(exchange());
    ASSERT_EQ(choosePeers(s), PEERS_CHOSEN);
    ASSERT_EQ(s->candidateCount, kMaxCandidates);
    std::set<uint32_t> seen;
    for (int i = 0; i < s->candidateCount; i++) {
        uint32_t host = ntohl(ipv4Of(s->candidates[i].addr)) & 0xff;
        EXPECT_GE(host, 30u);
        EXPECT_NE(host, 34u) << "failing member chosen";
        seen.insert(host);
    }
    // Nine eligible members, a step of at most one back: nobody twice.
    EXPECT_EQ(seen.size(), 5u);
}

// The limit lies 3 * 360 + 30 = 1110 seconds back: at local time 10000 it is 8890. Entry times
// follow the home base's clock, so when the local clock is 100 seconds ahead the limit moves back
// to 8790. The tolerance of 1 covers a second passing between the two readings of the clock.
TEST_F(ChoosePeers, AClockAheadOfTheHomeBaseMovesTheFreshnessLimit) {
    int32_t limit = static_cast<int32_t>(peerFreshnessLimit(net()));
    EXPECT_NEAR(limit, now() - 3 * 360 - 30, 1);
    net().clockDelta = 100;
    EXPECT_NEAR(static_cast<int32_t>(peerFreshnessLimit(net())), limit - 100, 1);
}

// ---- failures of the candidate in use

using PeerFailures = PeerNetTest;

TEST_F(PeerFailures, FailuresCountUntilThePeerIsDroppedAndAnAnswerResetsThem) {
    loadPeerKeys(net());
    install({member(3, 9000, 0x111, static_cast<uint32_t>(now()))});
    Connection* s = exchange();
    ASSERT_EQ(choosePeers(s), PEERS_CHOSEN);
    // The third failure reaches the limit that isPeerEligible applies. A single success sets the
    // count back to 0, so only failures without an answer in between add up.
    for (int i = 0; i < 3; i++) notePeerFailure(s);
    EXPECT_EQ(net().peers[0].fails, 3);
    EXPECT_FALSE(isPeerEligible(net(), net().peers[0]));
    notePeerSuccess(s);
    EXPECT_EQ(net().peers[0].fails, 0);

    net().peers[0].fails = 255;
    notePeerFailure(s);
    EXPECT_EQ(net().peers[0].fails, 0) << "the counter wraps at 256";

    // A record without a peer candidate counts nothing.
    Connection* direct = exchange();
    notePeerFailure(direct);
    notePeerSuccess(direct);
    EXPECT_EQ(net().peers[0].fails, 0);
}

// ---- the key line

using AnonAuthHeader = PeerNetTest;

TEST_F(AnonAuthHeader, TheKeyLineIsRewrittenInPlaceForTheNextCandidate) {
    uint32_t t = static_cast<uint32_t>(now());
    install({member(3, 9000, 0x0000abcd, t), member(4, 9000, 0x7fedcba9, t)});
    UpstreamConnection* s = upstreamOf(exchange());
    ASSERT_EQ(choosePeers(s), PEERS_CHOSEN);
    // Make the order known: the first candidate is member 3, the second member 4.
    s->candidates[0] = Candidate{ipv4Address(net().peers[0].addr), net().peers[0].port, 1};
    s->candidates[1] = Candidate{ipv4Address(net().peers[1].addr), net().peers[1].port, 2};
    queueOutput(s, "GET http://127.0.0.2/ HTTP/1.0\n", 31);
    appendAnonAuthHeader(s);
    queueOutput(s, "\r\n", 2);
    EXPECT_EQ(s->peerSlot, 31);
    EXPECT_EQ(pending(s), "GET http://127.0.0.2/ HTTP/1.0\nAnon-Proxy-Authorization: 0000abcd\r\n\r\n");

    s->nextCandidate = 2;
    patchAnonAuthHeader(s);
    EXPECT_EQ(pending(s), "GET http://127.0.0.2/ HTTP/1.0\nAnon-Proxy-Authorization: 7fedcba9\r\n\r\n");
    EXPECT_EQ(logged(), "");
}

TEST_F(AnonAuthHeader, TheRelayPrefixGetsTheNextKeyBytes) {
    uint32_t t = static_cast<uint32_t>(now());
    install({member(3, 9000, 0x01020304, t), member(4, 9000, 0x0a0b0c0d, t)});
    UpstreamConnection* s = upstreamOf(exchange());
    s->flags |= CF_SOCKS;
    ASSERT_EQ(choosePeers(s), PEERS_CHOSEN);
    s->candidates[1] = Candidate{ipv4Address(net().peers[1].addr), net().peers[1].port, 2};
    const char prefix[] = {'~', 1, 2, 3, 4, 0, 5, 1};
    queueOutput(s, prefix, sizeof prefix);
    s->peerSlot = 1;
    s->nextCandidate = 2;
    patchAnonAuthHeader(s);
    EXPECT_EQ(pending(s), std::string("~\x0a\x0b\x0c\x0d\0\x05\x01", 8));
}

TEST_F(AnonAuthHeader, WithoutACandidateOrASlotNothingIsWritten) {
    Connection* s = exchange();
    queueOutput(s, "GET / HTTP/1.0\n", 15);
    appendAnonAuthHeader(s);
    EXPECT_EQ(pending(s), "GET / HTTP/1.0\n");
    EXPECT_THAT(logged(), HasSubstr("getAnonAuthString: No other anon proxys available.\n"));

    // Slot 0 stands for no key line; the call logs this and leaves the output alone.
    s->peerSlot = 0;
    patchAnonAuthHeader(s);
    EXPECT_THAT(logged(), HasSubstr("anonProxyAuthStr fail: conn:"));
    // A slot that no longer holds a whole line is not written either.
    s->peerSlot = 10;
    patchAnonAuthHeader(s);
    EXPECT_EQ(pending(s), "GET / HTTP/1.0\n");

    s->flags |= CF_SOCKS;
    queueOutput(s, "~abcd", 5);
    // The output now has 20 bytes and the '~' is at 15, so the four key bytes from 16 on would
    // fit. What stops the write this time is the lack of a candidate.
    s->peerSlot = 16;
    patchAnonAuthHeader(s);
    EXPECT_THAT(logged(), HasSubstr("setAnonAuthorization: No other anon proxys available.\n"));
    EXPECT_EQ(pending(s), "GET / HTTP/1.0\n~abcd");
}

// ---- registration

using Registration = PeerNetTest;

TEST_F(Registration, ASuccessfulRegistrationSendsPortAndKeyAndSavesTheKeys) {
    uint32_t me = inet_addr("192.0.2.9");
    StandInHomeBase home([&](const std::string&) {
        return StandInHomeBase::ok(
            StandInHomeBase::answer(static_cast<uint32_t>(now()), me, wire({member(3, 9000, 0x111, 1)})));
    });
    net().anonPort = 8081;
    net().keys[0] = 0xabc;
    // With a rotation due, the key in the request would be a new random one, and the request line
    // below could not be predicted.
    net().keyChangeTime = now() + 1000;  // no rotation now
    net().anonProxyHomeBase = mustStrdup(home.prefix().c_str());

    // Called directly and not through startRegistration, so it runs on the test's own thread and
    // its results are complete on return.
    runRegistration(net());
    ASSERT_EQ(home.requestCount(), 1u);
    // The key is sent as eight hex digits with leading zeros.
    EXPECT_EQ(home.requestLines()[0], "GET /anon.php?port=8081&key=00000abc HTTP/1.0");
    EXPECT_EQ(net().registrationOk, 1);
    EXPECT_EQ(net().publicAddr, me);
    EXPECT_EQ(net().registrationRunning, 0);
    EXPECT_EQ(fileBytes("prevAnonKeys.lst").size(), 16u);
    // The registration has only handed the list over; this tick installs it.
    peerNetTick(net(), now());
    EXPECT_EQ(net().peerCount, 1);
}

TEST_F(Registration, ThreeFailedAttemptsPutTheKeysBack) {
    // Nine bytes of body are below the 16 of a header, so the request itself succeeds but the
    // answer is rejected. The fixture sets the pause between attempts to 0, so the three tries
    // follow at once.
    StandInHomeBase home([](const std::string&) { return StandInHomeBase::ok("too short"); });
    net().anonProxyHomeBase = mustStrdup(home.prefix().c_str());
    loadPeerKeys(net());  // keyChangeTime 0: the registration rotates first
    uint32_t before[3];
    memcpy(before, net().keys, sizeof before);

    runRegistration(net());
    EXPECT_EQ(home.requestCount(), 3u);
    // Every attempt offered the same new key.
    std::vector<std::string> lines = home.requestLines();
    EXPECT_EQ(lines[0], lines[2]);
    char offered[16];
    snprintf(offered, sizeof offered, "key=%08x", before[0]);
    EXPECT_THAT(lines[0], Not(HasSubstr(offered)));
    // The new key never became known to the home base, so the three earlier keys return, along
    // with the change time of 0, which makes the next registration rotate again. Nothing is saved,
    // as the keys file is written after a success.
    EXPECT_EQ(memcmp(net().keys, before, sizeof before), 0);
    EXPECT_EQ(net().keyChangeTime, 0);
    EXPECT_EQ(net().registrationOk, 0);
    EXPECT_FALSE(std::filesystem::exists("prevAnonKeys.lst"));
}

TEST_F(Registration, TheHomeBaseFileIsReadWhenNoHomeBaseIsConfigured) {
    StandInHomeBase home([&](const std::string&) {
        return StandInHomeBase::ok(StandInHomeBase::answer(1, 0, wire({member(3, 9000, 0x111, 1)})));
    });
    // The body is empty but the reply is not, as it still has its status line, so the connection
    // is answered and closed and not held open.
    StandInHomeBase dead([](const std::string&) { return StandInHomeBase::ok(""); });
    // Comments and blank lines are passed over, then the addresses are tried in file order. The
    // line end "\r\n" behind the second home base must not become part of its address. The last
    // line is not reached, because the one before it succeeds.
    std::ofstream(dir + "/homebase.lst") << "# members\n\n"
                                         << std::string(1500, 'x') << "\n"
                                         << dead.prefix() << "\r\n"
                                         << home.prefix() << "\n"
                                         << "http://never\n";
    EXPECT_EQ(registerWithHomeBase(net()), 1);
    EXPECT_EQ(dead.requestCount(), 1u);
    EXPECT_EQ(home.requestCount(), 1u);
    EXPECT_EQ(net().homeBaseFileReads, 1);
    // The over-long line was one bad URL, not two.
    std::string log = logged();
    size_t first = log.find("bad url: ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("bad url: ", first + 1), std::string::npos) << log;
}

TEST_F(Registration, AMissingOrEmptyHomeBaseFileFailsTheAttempt) {
    EXPECT_EQ(registerWithHomeBase(net()), 0);
    EXPECT_THAT(logged(), HasSubstr("Cannot open home base file: " + dir + "/homebase.lst,"));

    // This file opens but has no address in it, which fails the attempt with a message of its own.
    std::ofstream(dir + "/homebase.lst") << "# nothing here\n\n";
    EXPECT_EQ(registerWithHomeBase(net()), 0);
    EXPECT_THAT(logged(), HasSubstr("No urls in the homebase file!\n"));
    EXPECT_EQ(net().homeBaseFileReads, 1);
}

TEST_F(Registration, ARegistrationThatHangsIsCancelledByTheNext) {
    StandInHomeBase silent([](const std::string&) { return std::string(); });
    net().anonProxyHomeBase = mustStrdup(silent.prefix().c_str());
    loadPeerKeys(net());
    uint32_t before = net().keys[0];
    ASSERT_EQ(startRegistration(net()), 1);
    // Once the request has been counted, the first thread has rotated its key and is waiting for
    // the answer, so the next start meets it in that state.
    ASSERT_TRUE(waitUntil([&] { return silent.requestCount() == 1; }));
    ASSERT_EQ(startRegistration(net()), 1);
    EXPECT_THAT(logged(), HasSubstr("Previous registerProxy has taken too long, cancelling. failed 1 times\n"));
    ASSERT_TRUE(waitUntil([&] { return silent.requestCount() == 2; }));
    // The cancelled thread had rotated without registering; the new one
    // offers the key rotated then.
    EXPECT_NE(net().keys[0], before);
    // Shutting down cancels the one still waiting.
    freePeerNet(net());
    EXPECT_EQ(net().registrationRunning, 0);
}

TEST_F(Registration, ACancelledRegistrationWithdrawsItsKeyLikeAFailedOne) {
    // Atomic, because the responder runs on the home base's thread while the variable belongs to
    // the test.
    std::atomic<int> calls{0};
    // The first registration hangs and is cancelled; the next fails.
    StandInHomeBase home(
        [&](const std::string&) { return calls++ == 0 ? std::string() : StandInHomeBase::ok("too short"); });
    net().anonProxyHomeBase = mustStrdup(home.prefix().c_str());
    loadPeerKeys(net());  // keyChangeTime 0: each registration rotates first
    uint32_t before[3];
    memcpy(before, net().keys, sizeof before);
    ASSERT_EQ(startRegistration(net()), 1);
    ASSERT_TRUE(waitUntil([&] { return home.requestCount() == 1; }));
    ASSERT_EQ(startRegistration(net()), 1);
    // The registration thread writes this value, so it is read under the same lock.
    auto running = [&] {
        pthread_mutex_lock(&net().lock);
        int32_t r = net().registrationRunning;
        pthread_mutex_unlock(&net().lock);
        return r;
    };
    // One hanging request and three failed attempts make four. The last request alone is not
    // enough to wait for, since the keys are put back after it, before the registration ends.
    ASSERT_TRUE(waitUntil([&] { return home.requestCount() == 4 && running() == 0; }));
    // Neither key reached the home base: the keys other members hold are
    // all still accepted.
    EXPECT_EQ(memcmp(net().keys, before, sizeof before), 0);
    EXPECT_EQ(net().keyChangeTime, 0);
}

// ---- the schedule

using Schedule = PeerNetTest;

TEST_F(Schedule, SevenRegistrationsThirtySecondsApartThenEveryKeyInterval) {
    net().anonProxy = 1;
    net().anonProxyHomeBase = mustStrdup("");  // the file is missing: each attempt fails at once
    net().retryPauseSeconds = 0;
    // Time is only a number passed to the tick, so the schedule runs through without real waiting.
    int32_t t = 1000;
    std::vector<int32_t> gaps;
    for (int i = 0; i < 9; i++) {
        peerNetTick(net(), t);
        ASSERT_EQ(net().registrationCount, i + 1);
        // Not yet due: no registration.
        peerNetTick(net(), net().nextRegistration - 1);
        ASSERT_EQ(net().registrationCount, i + 1);
        gaps.push_back(net().nextRegistration - t);
        t = net().nextRegistration;
        // The next tick must find no registration running, or it would cancel that one first. The
        // flag is read under the lock that the thread uses.
        ASSERT_TRUE(waitUntil([&] {
            pthread_mutex_lock(&net().lock);
            bool done = net().registrationRunning == 0;
            pthread_mutex_unlock(&net().lock);
            return done;
        }));
    }
    // Seven registrations have six gaps of 30 seconds between them; from the seventh on the next
    // one is due after 360.
    EXPECT_THAT(gaps, ::testing::ElementsAre(30, 30, 30, 30, 30, 30, 360, 360, 360));
}

TEST_F(Schedule, WithTheNetworkOffKeysStillRotateAndNobodyRegisters) {
    loadPeerKeys(net());
    uint32_t first = net().keys[0];
    // anonProxy is still 0 in this record. The tick does the due rotation itself, starts no thread
    // and counts no registration.
    peerNetTick(net(), now());
    EXPECT_EQ(net().keys[1], first);
    EXPECT_EQ(net().registrationCount, 0);
    EXPECT_EQ(net().threadStarted, 0);
}

}  // namespace

}  // namespace marrowfen
