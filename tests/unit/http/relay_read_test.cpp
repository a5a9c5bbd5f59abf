#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "http/exchange.h"
#include "http/socks.h"
#include "records/phase.h"
#include "relay_fixture.h"

namespace marrowfen {

namespace {

struct ResponseCase {
    const char* name;
    std::string response;
    const char* status;      // as the access-log line gives it
    bool delimitedByClose;   // the body ends only when the origin closes
    std::string added = "";  // the proxy's own line at the end of the head
};

// The response as the client receives it: the proxy's own line goes in
// front of the empty line that ends the head.
std::string relayed(const ResponseCase& t) {
    if (t.added.empty()) return t.response;
    size_t crlf = t.response.find("\r\n\r\n");
    if (crlf != std::string::npos)
        return t.response.substr(0, crlf + 2) + t.added + "\r\n" + t.response.substr(crlf + 2);
    size_t lf = t.response.find("\n\n");
    return t.response.substr(0, lf + 1) + t.added + "\n" + t.response.substr(lf + 1);
}

// The same for a client that is not kept: the proxy says it closes, in the
// head of the final answer.
std::string closing(const ResponseCase& t) {
    ResponseCase final = t;
    final.added = "Connection: close";
    size_t interim = t.response.rfind("HTTP/1.1 100", 0) == 0 ? t.response.find("\r\n\r\n") + 4 : 0;
    final.response = t.response.substr(interim);
    return t.response.substr(0, interim) + relayed(final);
}

const ResponseCase kResponses[] = {
    {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Other: a\r\n\r\nhello", "200", false},
    {"line feeds only", "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc", "200", false, "Connection: keep-alive"},
    {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\na;x=y\r\n0123456789\r\n0\r\n\r\n",
     "200", false},
    {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nT: 1\r\n\r\n", "200",
     false},
    {"content length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "200", false},
    {"no content", "HTTP/1.1 204 No Content\r\nDate: x\r\n\r\n", "204", false},
    {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", "304", false},
    {"continue then the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200",
     false},
    {"delimited by close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", "200", true,
     "Connection: close"},
};

class Responses : public RelayPair, public ::testing::WithParamInterface<ResponseCase> {
protected:
    // The exchange has ended once its access-log line is written.
    bool exchangeLogged() { return !loggedExchanges().empty(); }
};

TEST_P(Responses, RelayedUnchangedAndCompleteWithTheirLastByte) {
    const ResponseCase& t = GetParam();
    ASSERT_EQ(1, originSends(t.response));
    EXPECT_EQ(relayed(t), unsent(client));
    if (t.delimitedByClose) {
        EXPECT_FALSE(exchangeLogged());
        originCloses();
    }
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(t.status, unit_support::logField(lines[0], 7)) << lines[0];
    EXPECT_EQ("http://example.test/page", unit_support::logField(lines[0], 10)) << lines[0];
}

TEST_P(Responses, SplitAnywhereStillRelayedWhole) {
    const ResponseCase& t = GetParam();
    for (size_t cut = 1; cut < t.response.size(); cut++) {
        TearDown();
        SetUp();
        ASSERT_EQ(1, originSends(t.response.substr(0, cut)));
        ASSERT_FALSE(exchangeLogged()) << "complete after " << cut << " bytes";
        ASSERT_EQ(1, originSends(t.response.substr(cut)));
        ASSERT_EQ(relayed(t), unsent(client)) << "cut at " << cut;
        ASSERT_EQ(!t.delimitedByClose, exchangeLogged()) << "cut at " << cut;
    }
}

// A client that is not kept is closed once the whole response reached it,
// and not before.
TEST_P(Responses, ClientNotKeptClosesAfterTheWholeResponse) {
    const ResponseCase& t = GetParam();
    client->flags &= ~CF_KEEP_ALIVE;
    size_t half = t.response.size() / 2;
    ASSERT_EQ(1, originSends(t.response.substr(0, half)));
    std::string received = browserReceives();
    unit_support::runClosePass(*server);
    ASSERT_FALSE(unit_support::peerHasClosed(browser)) << "closed after " << half << " bytes";
    ASSERT_EQ(1, originSends(t.response.substr(half)));
    if (t.delimitedByClose) {
        originCloses();
    }
    received += browserReceives();
    unit_support::runClosePass(*server);
    EXPECT_TRUE(unit_support::peerHasClosed(browser));
    EXPECT_EQ(closing(t), received);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Responses, ::testing::ValuesIn(kResponses),
                         [](const auto& info) { return caseName(info.param.name); });

using Relay = RelayPair;

TEST_F(Relay, BadStatusLineDestroysTheUpstreamWithAPage) {
    EXPECT_EQ(0, originSends("NOSPACE\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_NE(std::string::npos, unsent(client).find("bad header from web server"));
}

TEST_F(Relay, BodyBytesGoStraightToThePartner) {
    sendAll(browser, "name=value&more");
    EXPECT_EQ(After::Keep, readHandler(client));
    EXPECT_EQ("name=value&more", unsent(upstream));
    EXPECT_EQ(15, client->framer.bodyBytes());
}

// A copy is kept only of a response that ended at its length; one that ran
// past it is not trusted, whether the excess came with the head or after.
TEST_F(Relay, CopyIsKeptOnlyOfAResponseThatEndsAtItsLength) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    struct {
        const char* name;
        std::vector<std::string> reads;
        bool kept;
    } cases[] = {
        {"ends at its length", {head + "0123", "456789"}, true},
        {"runs past it with the head", {head + "0123456789 and more"}, false},
        {"runs past it later", {head + "0123", "456789 and more"}, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TearDown();
        SetUp();
        unit_support::ScopedWorkDir dir{"relay_copy"};
        upstream->cacheFd.reset(open(".copy.1", O_CREAT | O_WRONLY, 0600));
        ASSERT_TRUE(upstream->cacheFd);
        snprintf(upstream->cacheEntry.fileName, sizeof upstream->cacheEntry.fileName, "copy");
        snprintf(upstream->cacheWrite.tempName, sizeof upstream->cacheWrite.tempName, ".copy.1");
        upstream->flags |= CF_CACHE_WRITE;
        for (const std::string& bytes : t.reads) originSends(bytes);
        EXPECT_EQ(t.kept, access("copy", F_OK) == 0);
        EXPECT_NE(0, access(".copy.1", F_OK));
        std::string got = unsent(client);
        EXPECT_EQ("0123456789", got.substr(got.find("\r\n\r\n") + 4));
    }
}

TEST_F(Relay, LargeBodyArrivesIntact) {
    std::string body;
    for (int i = 0; body.size() < 1000000; i++) body += std::to_string(i) + ",";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string received;
    sendAll(origin, head);
    for (size_t at = 0; at < body.size(); at += 60000) {
        sendAll(origin, body.substr(at, 60000));
        while (socketHasData(upstream->fd)) ASSERT_EQ(After::Keep, readHandler(upstream));
        // What went to the client's socket directly left before anything
        // queued. Drain the queue as its socket would, so that it stays small.
        received += drain(browser);
        received += unsent(client);
        client->out.start = client->out.end;
    }
    EXPECT_EQ(head + body, received);
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::to_string(body.size()), unit_support::logField(lines[0], 5));
}

// A client socket that takes only part of what passes it directly gets the
// rest from its queue, in order, and nothing after the body's end.
TEST_F(Relay, ClientTakingPartOfALargeBodyGetsTheRestInOrder) {
    int small = 8192;
    ASSERT_EQ(0, setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    std::string body(400000, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string received;
    sendAll(origin, head);
    bool queued = false;
    for (size_t at = 0; at < body.size(); at += 60000) {
        sendAll(origin, body.substr(at, 60000));
        while (socketHasData(upstream->fd)) ASSERT_EQ(After::Keep, readHandler(upstream));
        queued = queued || !outputDrained(client);
        received += drain(browser);
    }
    EXPECT_TRUE(queued) << "the client's socket took every piece whole";
    for (int round = 0; round < 1000 && !outputDrained(client); round++) {
        ASSERT_NE(After::DestroyNow, writeHandler(client));
        received += drain(browser);
    }
    received += drain(browser);
    EXPECT_EQ(head.size() + body.size(), received.size());
    EXPECT_TRUE(head + body == received);
    EXPECT_EQ(1u, loggedExchanges().size());
}

// A client that does not read keeps at most about one read queued above the
// flow-control mark; one that has kept up, with nothing left in its socket,
// gets large reads.
TEST_F(Relay, ReadSizeFollowsWhetherTheClientKeepsUp) {
    const std::string body(150000, 'b');
    struct Case {
        const char* name;
        int64_t alreadySent;  // bytes the client took earlier in the exchange
        bool large;
    } cases[] = {{"fresh client", 0, false}, {"client that kept up", kRelayReadMax / 4, true}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        TearDown();
        SetUp();
        ASSERT_EQ(1, originSends("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"));
        client->out.start = client->out.end;
        client->bytesOut = t.alreadySent;
        sendAll(origin, body);
        ASSERT_EQ(After::Keep, readHandler(upstream));
        if (t.large) {
            EXPECT_GT(upstream->framer.bodyBytes(), kRelayReadReserve);
        } else {
            EXPECT_LE(upstream->framer.bodyBytes(), kRelayReadReserve);
        }
        // Read as the loop would while the client takes nothing.
        while (socketHasData(upstream->fd) && pendingOutput(client) < kFlowControlMark)
            ASSERT_EQ(After::Keep, readHandler(upstream));
        if (!t.large) {
            EXPECT_LE(pendingOutput(client), kFlowControlMark + kRelayReadReserve);
        }
    }
}

// A queue grown for large reads goes back to small storage once its client
// has taken nothing for a while, keeping what it has not taken; a client
// that is still taking keeps its storage.
TEST_F(Relay, StalledClientsQueueShrinksAndKeepsItsBytes) {
    struct Case {
        const char* name;
        int32_t idleSeconds;
        bool shrinks;
    } cases[] = {{"client still taking", 0, false}, {"stalled client", 3, true}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        bufferFree(&client->out);
        bufferReserve(&client->out, kRelayReadMax);
        const std::string rest(10000, 'r');
        bufferAppend(&client->out, rest.data(), static_cast<int32_t>(rest.size()));
        int32_t grown = client->out.capacity;
        client->lastActive = static_cast<int32_t>(time(nullptr)) - t.idleSeconds;
        shrinkStalledQueue(client);
        EXPECT_EQ(unsent(client), rest);
        if (t.shrinks) {
            EXPECT_LE(client->out.capacity, static_cast<int32_t>(rest.size()) + 2 * kRelayReadReserve);
        } else {
            EXPECT_EQ(client->out.capacity, grown);
        }
    }
}

TEST_F(Relay, ClientQueueOfACacheFileDropsWhatTheClientSends) {
    enterServingFromCache(upstream);
    sendAll(browser, "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(After::Keep, readHandler(client));
    EXPECT_EQ("", unsent(upstream));
}

TEST_F(Relay, NothingToRelayToWithoutPartner) {
    destroyConnection(upstream);
    sendAll(browser, "late bytes");
    EXPECT_EQ(After::DestroyNow, readHandler(client));
}

TEST_F(Relay, ClientClosingMidResponseEndsItsSide) {
    originSends("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    close(browser);
    browser = -1;
    EXPECT_EQ(After::DestroyNow, readHandler(client));
    destroyConnection(client);
    client = nullptr;
    // Nobody waits for the rest: the loop closes the origin's connection,
    // and the exchange is logged as cut short.
    unit_support::runClosePass(*server);
    EXPECT_TRUE(unit_support::peerHasClosed(origin));
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("7incomplete", unit_support::logField(lines[0], 5));
}

TEST_F(Relay, EndlessHeadIsDropped) {
    upstream->headRead = false;
    std::string garbage(70000, 'x');
    int answer = 1;
    for (int i = 0; i < 20 && answer; i++) answer = originSends(garbage);
    EXPECT_EQ(0, answer);
    EXPECT_NE(std::string::npos, errorLogText().find("head too long: aborting: http://example.test/page\n"));
}

struct FirstByteCase {
    const char* name;
    std::string bytes;
    bool midHead;        // the request line was read before
    int answer;          // of the read handler
    std::string reply;   // queued to the client
    const char* logged;  // in the error log, "" for nothing
};

const std::string kSocks4ToPort0("\x04\x01\x00\x00\x7f\x00\x00\x02\x00", 9);

const FirstByteCase kFirstBytes[] = {
    // Port 0 is refused by the SOCKS handler before anything is connected.
    {"socks 4", kSocks4ToPort0, false, 0, "", "socks has port number of 0"},
    {"socks 5", std::string("\x05\x01\x00", 3), false, 1, std::string("\x05\x00", 2), ""},
    // A relayed request behind a key this proxy never gave out.
    {"peer relay", std::string("~\x12\x34\x56\x78\x00", 6) + kSocks4ToPort0, false, 0, "", "Bad key number: "},
    {"http", "GET http://a/ HTTP/1.0\r\n", false, 1, "", ""},
    // Read as a SOCKS 5 greeting it would get the method choice; as a head
    // line it is refused.
    {"socks byte inside a head", std::string("\x05\x00 header\r\n", 11), true, 1, "HTTP/1.0 400 Bad Request\r\n",
     "Bad request: NUL in the head: \\x05\\x00 header\\x0d"},
};

class FirstBytes : public RelayPair, public ::testing::WithParamInterface<FirstByteCase> {};

TEST_P(FirstBytes, OnlyAFreshHeadSwitchesToSocks) {
    const FirstByteCase& t = GetParam();
    destroyConnection(upstream);
    upstream = nullptr;
    client->headRead = false;
    client->requestHead.progress.started = t.midHead;
    sendAll(browser, t.bytes);
    EXPECT_EQ(t.answer, readHandler(client) != After::DestroyNow ? 1 : 0);
    // A page is known by its status line.
    std::string sent = unsent(client);
    EXPECT_EQ(t.reply, t.reply.rfind("HTTP/", 0) == 0 ? sent.substr(0, t.reply.size()) : sent);
    if (*t.logged) {
        EXPECT_NE(std::string::npos, errorLogText().find(t.logged)) << errorLogText();
    } else {
        EXPECT_EQ("", errorLogText());
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, FirstBytes, ::testing::ValuesIn(kFirstBytes),
                         [](const auto& info) { return caseName(info.param.name); });

struct UserIdCase {
    const char* name;
    std::string queued;
    std::string left;
    bool stillInUserId;
};

const UserIdCase kUserIds[] = {
    {"user id goes on", "more-of-the-id", "", true},
    {"user id ends", std::string("id-end\0payload", 14), "payload", false},
    {"user id ends last", std::string("end\0", 4), "", false},
};

class UserIds : public RelayPair, public ::testing::WithParamInterface<UserIdCase> {};

TEST_P(UserIds, RestOfASocks4UserIdIsDropped) {
    const UserIdCase& t = GetParam();
    client->socksStage = kSocks4UserIdRest;
    bufferAppend(&upstream->out, t.queued.data(), (int32_t)t.queued.size());
    trimSocks4UserId(client);
    EXPECT_EQ(t.left, unsent(upstream));
    // What comes next is still dropped as user id, or already relayed.
    bufferAppend(&upstream->out, "next", 4);
    trimSocks4UserId(client);
    EXPECT_EQ(t.stillInUserId ? "" : t.left + "next", unsent(upstream));
}

INSTANTIATE_TEST_SUITE_P(Ids, UserIds, ::testing::ValuesIn(kUserIds),
                         [](const auto& info) { return caseName(info.param.name); });

TEST_F(Relay, UserIdSplitOverReadsReachesTheOriginWithoutIt) {
    client->socksStage = kSocks4UserIdRest;
    sendAll(browser, "rest-of-");
    readHandler(client);
    sendAll(browser, std::string("id\0GET / HTTP/1.0\r\n", 19));
    readHandler(client);
    EXPECT_EQ("GET / HTTP/1.0\r\n", unsent(upstream));
}

TEST_F(Relay, PartialSendsLeaveTheRestQueued) {
    int small = 4096;
    setsockopt(client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string page(300000, 'p');
    for (size_t i = 0; i < page.size(); i += 7) page[i] = (char)('a' + i % 26);
    bufferAppend(&client->out, page.data(), (int32_t)page.size());
    std::string received;
    for (int round = 0; round < 10000 && received.size() < page.size(); round++) {
        ASSERT_EQ(After::Keep, writeHandler(client));
        EXPECT_EQ(client->bytesOut, (int32_t)(page.size() - (size_t)pendingOutput(client)));
        received += drain(browser);
    }
    EXPECT_EQ(page, received);
}

TEST_F(Relay, SendToAClosedClientIsAnError) {
    close(browser);
    browser = -1;
    bufferAppend(&client->out, "answer", 6);
    EXPECT_EQ(After::DestroyNow, writeHandler(client));
    EXPECT_NE(std::string::npos, errorLogText().find("problem sending data: "));
}

}  // namespace

namespace {

// An upstream that closes before the request was sent: the next address of
// the host is tried, and the record stays; with none left it is destroyed.
TEST_F(Relay, EndBeforeTheRequestWasSentMovesToTheNextAddress) {
    sockaddr_in addr{};
    int listener = listenOnLoopback(&addr);
    ASSERT_GE(listener, 0);

    upstream->urlParts.host = "origin.test";
    upstream->candidates = (Candidate*)malloc(sizeof(Candidate));
    upstream->candidates[0] = Candidate{ipv4Address(addr.sin_addr.s_addr), addr.sin_port, 0};
    upstream->candidateCount = 1;
    bufferAppend(&upstream->out, "GET / HTTP/1.1\r\n\r\n", 18);
    close(origin);
    origin = -1;

    ASSERT_EQ(After::Keep, readHandler(upstream));
    EXPECT_EQ(ipv4Address(addr.sin_addr.s_addr), upstream->connectedAddr);
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);

    // The second connection ends as well, and no address is left.
    close(accepted);
    pollfd entry{upstream->fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&entry, 1, 5000));
    EXPECT_EQ(After::DestroyNow, readHandler(upstream));
    close(listener);
}

}  // namespace

namespace {

// A member's page gets our base address at the start of its body, and the
// client can still tell where that body ends; from anyone else the header
// changes nothing.
TEST_F(Relay, PeerPageGetsOurBaseOnlyFromAMemberWithItsFramingKept) {
    const std::string base = "<base href=\"http://front.example/\">";
    const std::string length = std::to_string(17 + base.size());
    struct {
        const char* name;
        bool viaPeer;
        std::string head;  // status line and header lines
        std::string body;
        std::string expected;  // what the client gets
    } cases[] = {
        {"ends with the connection", true, "HTTP/1.0 404 Error\r\nAnon-Proxy: message\r\n", "<html>page</html>",
         "HTTP/1.0 404 Error\r\nAnon-Proxy: message\r\nConnection: close\r\n\r\n" + base + "<html>page</html>"},
        {"length counts the base", true, "HTTP/1.1 404 Error\r\nContent-Length: 17\r\nAnon-Proxy: message\r\n",
         "<html>page</html>",
         "HTTP/1.1 404 Error\r\nAnon-Proxy: message\r\nContent-Length: " + length + "\r\n\r\n" + base +
             "<html>page</html>"},
        {"chunked gets a chunk of its own", true,
         "HTTP/1.1 404 Error\r\nTransfer-Encoding: chunked\r\nAnon-Proxy: message\r\n", "3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 404 Error\r\nTransfer-Encoding: chunked\r\nAnon-Proxy: message\r\n\r\n23\r\n" + base +
             "\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"no body, nothing inserted", true, "HTTP/1.1 304 Not Modified\r\nAnon-Proxy: message\r\n", "",
         "HTTP/1.1 304 Not Modified\r\nAnon-Proxy: message\r\n\r\n"},
        {"from an origin", false, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nAnon-Proxy: message\r\n",
         "<html>page</html>", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nAnon-Proxy: message\r\n\r\n<html>page</html>"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TearDown();
        SetUp();
        server->ourUrl = mustStrdup("http://front.example/");
        if (t.viaPeer) upstream->peerFlags |= PF_VIA_PEER;
        originSends(t.head + "\r\n" + t.body);
        EXPECT_EQ(t.expected, unsent(client));
        free(server->ourUrl);
        server->ourUrl = nullptr;
    }
}

struct CountCase {
    const char* name;
    bool fromCache;
    uint32_t flags;
    uint32_t peerFlags;
    StatsRecord ServerStats::*first;
    StatsRecord ServerStats::*second;  // null when one bucket only
};

const CountCase kCounts[] = {
    {"web", false, 0, 0, &ServerStats::statsTotal, nullptr},
    {"socks", false, CF_SOCKS, 0, &ServerStats::statsNonWeb, nullptr},
    {"cache file", true, 0, 0, &ServerStats::statsCached, &ServerStats::statsTotal},
    {"for a peer", false, 0, PF_FROM_PEER, &ServerStats::statsAnon, &ServerStats::statsTotal},
};

class Counting : public RelayPair, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counting, BytesReceivedUpstreamLandInTheirBuckets) {
    const CountCase& t = GetParam();
    upstream->flags |= t.flags;
    if (t.fromCache) {
        // The file's bytes come from the origin's end, as the relay reads them.
        upstream->storedFile.reset(dup(upstream->fd));
        enterServingFromCache(upstream);
    }
    upstream->peerFlags |= t.peerFlags;
    originSends("HTTP/1.1 200 OK\r\n");
    StatsRecord ServerStats::*all[] = {&ServerStats::statsTotal, &ServerStats::statsCached, &ServerStats::statsNonWeb,
                                       &ServerStats::statsAnon};
    for (auto bucket : all) {
        bool counted = bucket == t.first || bucket == t.second;
        EXPECT_EQ(counted ? 17 : 0, (server->stats().*bucket).total.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Buckets, Counting, ::testing::ValuesIn(kCounts),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace

}  // namespace marrowfen
