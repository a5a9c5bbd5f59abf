#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "router_fixture.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

namespace {

using RequestLineTest = RecordTest;

// One request line and what both records must hold after it. The port is in host byte order.
struct RequestLineCase {
    const char* line;
    const char* url;
    const char* method;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    const char* query;
    // What the router is handed: it reads these bits of both records.
    uint32_t clientFlags;   // all of these set on the client
    uint32_t serverFlags;   // all of these set on the partner
    // Needed beside serverFlags because that check only proves bits are set: a 0 there passes
    // whatever the partner carries. The "get" row uses this field to prove that CF_GET did not
    // slip in.
    uint32_t serverAbsent;  // none of these set on the partner
};

const RequestLineCase kRequestLines[] = {
    {"GET http://example.org/ HTTP/1.0", "http://example.org/", "GET", "HTTP/1.0", "example.org", 80, "/", "", 0, 0,
     CF_TUNNEL},
    // The method is compared case-sensitively: this is not a GET.
    {"get http://example.org/ HTTP/1.0", "http://example.org/", "get", "HTTP/1.0", "example.org", 80, "/", "",
     CF_NO_READ | CF_NO_WRITE, 0, 0},
    {"CONNECT example.org:443 HTTP/1.1", "connect://example.org:443", "CONNECT", "HTTP/1.1", "example.org", 443, "", "",
     CF_TUNNEL | CF_NO_READ | CF_NO_WRITE, CF_TUNNEL, 0},
    {"GET HTTPS://example.org/x HTTP/1.1", "HTTPS://example.org/x", "GET", "HTTP/1.1", "example.org", 443, "/x", "", 0,
     0, CF_NO_READ | CF_NO_WRITE},
    {"POST http://example.org:8081/a/b?c=d&e HTTP/1.1", "http://example.org:8081/a/b?c=d&e", "POST", "HTTP/1.1",
     "example.org", 8081, "/a/b", "c=d&e", CF_NO_READ | CF_NO_WRITE, 0, 0},
    {"GET http://example.org/a%20b HTTP/1.1\r", "http://example.org/a%20b", "GET", "HTTP/1.1\r", "example.org", 80,
     "/a%20b", "", 0, 0, CF_NO_READ | CF_NO_WRITE},
};

TEST_F(RequestLineTest, SplitsMethodTargetAndProtocolAndMakesThePartner) {
    for (const RequestLineCase& k : kRequestLines) {
        SCOPED_TRACE(k.line);
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {k.line}), 1);
        EXPECT_STREQ(c->url, k.url);
        EXPECT_EQ(c->method, k.method);
        EXPECT_EQ(c->protocol, k.protocol);
        EXPECT_EQ(c->urlParts.host, k.host);
        EXPECT_EQ(c->urlParts.port, k.port);
        EXPECT_EQ(c->urlParts.path, k.path);
        EXPECT_EQ(c->urlParts.query, k.query);
        // Masking with the expected bits lets other flags be set without failing the case.
        EXPECT_EQ(c->flags & k.clientFlags, k.clientFlags);

        Connection* s = c->partner;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->partner, c);
        EXPECT_STREQ(s->url, k.url);
        EXPECT_EQ(s->method, k.method);
        EXPECT_EQ(s->urlParts.host, k.host);
        EXPECT_EQ(s->urlParts.port, k.port);
        // targetPort is held in network byte order, so it is converted before it is compared with
        // the plain number.
        EXPECT_EQ(ntohs(s->targetPort), k.port);
        EXPECT_EQ(s->flags & k.serverFlags, k.serverFlags);
        EXPECT_EQ(s->flags & k.serverAbsent, 0u);
        // The partner logs the exchange as the server side does; what the
        // method keeps from the cache stays with the client.
        endExchange(s, 0);
        // The log grows with each pass of the loop, so the newest line is the one that belongs to
        // this case.
        std::vector<std::string> lines = loggedExchanges();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("none", unit_support::logField(lines.back(), 2)) << lines.back();
        EXPECT_EQ(k.method, unit_support::logField(lines.back(), 8)) << lines.back();
        destroyConnection(c);
    }
}

TEST_F(RequestLineTest, LineWithFewerThanTwoSpacesIsRefusedWithoutReply) {
    // (An empty first line is a head of its own, with nothing in it.)
    for (const char* line : {"GET http://example.org/", "GET", "GET\thttp://example.org/\tHTTP/1.0"}) {
        SCOPED_TRACE(line);
        Connection* c = newClient();
        EXPECT_EQ(feed(c, {line}), 0);
        EXPECT_EQ(c->partner, nullptr);
        EXPECT_TRUE(outputDrained(c));
        destroyConnection(c);
    }
}

// The target is echoed into an HTML page, so its angle brackets must arrive as entities; the raw
// tag must not appear anywhere in the page.
TEST_F(RequestLineTest, OriginFormTargetGetsTheEscapedBadUrlPage) {
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"GET /<b>index.html HTTP/1.1\r", "Proxy-Connection: keep-alive\r", "Host: x\r"}), 1);
    EXPECT_EQ(c->partner, nullptr);
    std::string page = unread(c->out);
    EXPECT_NE(page.find("Bad url: /&lt;b&gt;index.html"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>index"), std::string::npos);
    // The page is the whole answer: the keep-alive header that followed is
    // not looked at.
    EXPECT_FALSE(staysOpen(c));
}

TEST_F(RequestLineTest, KeepAliveClientReusesItsPartnerAndABadUrlClosesIt) {
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"GET http://example.org/one HTTP/1.1\r"}), 1);
    Connection* s = c->partner;
    // Both sides have to end their exchange before the same client record can take another request
    // line.
    endExchange(s, 0);
    endExchange(c, 0);

    // The same partner record is used again, so url, host and port must all be replaced; a port
    // left over from the first request would be 80 instead of 81.
    ASSERT_EQ(feed(c, {"GET http://example.net:81/two HTTP/1.1\r"}), 1);
    EXPECT_EQ(c->partner, s);
    EXPECT_STREQ(s->url, "http://example.net:81/two");
    EXPECT_EQ(s->urlParts.host, "example.net");
    EXPECT_EQ(ntohs(s->targetPort), 81);

    endExchange(s, 0);
    endExchange(c, 0);
    ASSERT_EQ(feed(c, {"GET /three HTTP/1.1\r"}), 1);
    EXPECT_NE(unread(c->out).find("Bad url: /three"), std::string::npos);
    // Nothing will answer through the old partner: it must not hold the
    // client open after the page.
    EXPECT_FALSE(staysOpen(c));
}

TEST_F(RequestLineTest, HostileLinesGetAClearOutcome) {
    const std::string longTarget = "http://example.org/" + std::string(100000, 'a');
    const std::string longConnect = "CONNECT " + std::string(9000, 'h') + ":443 HTTP/1.1";
    struct {
        std::string line;
        int answer;
        bool partner;
    } cases[] = {
        {"   ", 1, false},
        {"GET  HTTP/1.1", 1, false},
        // Over 64 KB: "414 URI Too Long" before a partner is made.
        {"GET " + longTarget + " HTTP/1.1", 1, false},
        {longConnect, 1, true},
        {"GET http:// HTTP/1.1", 1, true},
        {"GET http://example.org:99999999/ HTTP/1.1", 1, false},
        {"GET :::: HTTP/1.1", 1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line.substr(0, 60));
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {k.line.c_str()}), k.answer);
        EXPECT_EQ(c->partner != nullptr, k.partner);
        if (k.partner) {
            EXPECT_EQ(feed(c, {"Anon-Proxy-Authorization:", "If-Modified-Since:", "Proxy-Authorization:",
                               "no colon at all", ":", "Content-Length: -5"}),
                      1);
        }
        destroyConnection(c);
    }
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {longConnect.c_str()}), 1);
    EXPECT_EQ(strlen(c->url), 8195u);
}

// Requests whose end cannot be told for sure, or that would reach the origin
// as something else: a 400 page, nothing upstream, the connection closes.
TEST_F(RequestLineTest, UntrustworthyFramingGetsTheBadRequestPage) {
    server->errorLog = tmpfile();
    auto errorLog = [&] { return unit_support::streamText(server->errorLog); };
    struct {
        std::vector<std::string> lines;
        const char* logged;
    } cases[] = {
        {{"POST http://example.org/ HTTP/1.1\r", "Content-Length: 5\r", "Transfer-Encoding: chunked\r"},
         "both Content-Length and Transfer-Encoding"},
        {{"POST http://example.org/ HTTP/1.1\r", "Transfer-Encoding: chunked\r", "Content-Length: 5\r"},
         "both Content-Length and Transfer-Encoding"},
        {{"POST http://example.org/ HTTP/1.1\r", "Content-Length: 5\r", "Content-Length: 6\r"},
         "differing Content-Length values"},
        {{"POST http://example.org/ HTTP/1.1\r", "Content-Length: 5x\r"}, "Content-Length is not a number"},
        {{"POST http://example.org/ HTTP/1.1\r", "Content-Length: -1\r"}, "Content-Length is not a number"},
        {{"POST http://example.org/ HTTP/1.1\r", "Content-Length: 999999999999999999999\r"},
         "Content-Length too large"},
        {{"POST http://example.org/ HTTP/1.1\r", "Content-Length: 5, 5\r"}, "Content-Length is not a number"},
        {{"POST http://example.org/ HTTP/1.1\r", "Transfer-Encoding: gzip\r"}, "Transfer-Encoding other than chunked"},
        {{"POST http://example.org/ HTTP/1.1\r", "Transfer-Encoding: gzip, chunked\r"},
         "Transfer-Encoding other than chunked"},
        {{"POST http://example.org/ HTTP/1.1\r", "Transfer-Encoding: xchunked\r"},
         "Transfer-Encoding other than chunked"},
        {{"POST http://example.org/ HTTP/1.1\r", "Transfer-Encoding: chunked\r", "Transfer-Encoding: chunked\r"},
         "more than one Transfer-Encoding"},
        {{"GET http://example.org/ HTTP/1.99999999999\r"}, "HTTP version is not a number: HTTP/1.99999999999"},
        {{"GET http://example.org/ HTTP/4294967297.1\r"}, "HTTP version is not a number"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lines.back());
        Connection* c = newClient();
        for (const std::string& line : k.lines) ASSERT_EQ(1, feed(c, {line.c_str()}));
        EXPECT_TRUE(inRelayMode(c));
        std::string page = unread(c->out);
        EXPECT_EQ(0u, page.find("HTTP/1.0 400 Bad Request\r\n")) << page;
        EXPECT_NE(std::string::npos, errorLog().find(std::string("Bad request: ") + k.logged)) << errorLog();
        EXPECT_FALSE(staysOpen(c));
        if (c != nullptr) destroyConnection(c);
    }
    // The same lengths twice say nothing new.
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"POST http://example.org/ HTTP/1.1\r", "Content-Length: 5\r", "Content-Length:  5\r"}), 1);
    EXPECT_FALSE(inRelayMode(c));
    EXPECT_EQ(5, c->requestHead.contentLength);
    destroyConnection(c);
    fclose(server->errorLog);
    server->errorLog = nullptr;
}

TEST_F(RequestLineTest, OtherSchemesAndPortsOutOfRangeGetAPageAndNoPartner) {
    // The ports test range as well as syntax: cut to 16 bits, 86638 would become 21102 and 70000
    // would become 4464, both valid ports on which a wrong service could be reached. For the huge
    // port only the start of the echoed URL is compared.
    struct {
        const char* line;
        const char* page;
    } cases[] = {
        {"GET ftp://example.org/x HTTP/1.1", "Unsupported scheme: ftp"},
        {"GET gopher://example.org/ HTTP/1.0", "Unsupported scheme: gopher"},
        {"GET http://example.org:86638/ HTTP/1.1", "Bad url: http://example.org:86638/"},
        {"GET http://example.org:-80/ HTTP/1.1", "Bad url: http://example.org:-80/"},
        {"CONNECT example.org:70000 HTTP/1.1", "Bad url: connect://example.org:70000"},
        {"GET http://example.org:99999999999999999999999/ HTTP/1.1", "Bad url: http://example.org:9999"},
        {"GET http://example.org:http/ HTTP/1.1", "Bad url: http://example.org:http/"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {k.line}), 1);
        EXPECT_EQ(nullptr, c->partner);
        EXPECT_NE(std::string::npos, unread(c->out).find(k.page)) << unread(c->out);
        EXPECT_FALSE(staysOpen(c));
        if (c != nullptr) destroyConnection(c);
    }
}

using HeaderLineTest = RecordTest;

TEST_F(HeaderLineTest, ForwardsTheRestInArrivalOrderWithTheirOwnLineEnds) {
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.1\r", "Host: example.org\r",
                       "Proxy-Authorization: Basic dXNlcjpwdw==\r", "Accept: */*", "Proxy-Connection: keep-alive\r",
                       "Keep-Alive: 300\r", "User-Agent: t\r", "proxy-connection: close\r"}),
              1);
    // The URL names the host: the client's Host line stays here.
    EXPECT_EQ(unread(c->partner->forwardHeaders), "Accept: */*\nUser-Agent: t\r\n");
    EXPECT_EQ(c->credentials, "dXNlcjpwdw==");
    // The last Proxy-Connection value is kept as received, and it has the
    // last word on the connection.
    EXPECT_EQ(c->proxyConnection, " close\r");
    answerEnds(c);
    EXPECT_FALSE(staysOpen(c));
}

// What a single header line, added to a plain HTTP/1.0 GET, must change.
struct HeaderCase {
    const char* line;
    bool kept;              // the client's connection stays after the answer
    const char* cacheWord;  // in the access-log line of the exchange
    bool refresh;           // the router is told to look past an unexpired copy
    bool forwarded;
};

const HeaderCase kHeaders[] = {
    {"Proxy-Connection: keep-alive\r", true, "none", false, false},
    // Connection tokens match in any case.
    {"Proxy-Connection: Keep-Alive\r", true, "none", false, false},
    // Connection and what it names end at this hop.
    {"Connection: Keep-Alive, TE\r", true, "none", false, false},
    {"Connection: keep-alive-ish\r", false, "none", false, false},
    {"TE: trailers\r", false, "none", false, false},
    {"Trailer: X-Sum\r", false, "none", false, false},
    {"Proxy-Authenticate: Basic\r", false, "none", false, false},
    {"Template: x\r", false, "none", false, true},
    {"KEEP-ALIVE: timeout=5\r", false, "none", false, false},
    {"Cache-Control: no-cache, max-age=0\r", false, "no-read", false, true},
    {"cache-control: max-age=0\r", false, "none", true, true},
    {"Cache-Control: max-age=60\r", false, "none", false, true},
    {"Pragma: no-cache\r", false, "no-write", false, true},
    {"Content-Length: 42\r", false, "none", false, true},
    {"X-Proxy-Connection: keep-alive\r", false, "none", false, true},
};

// However the head arrives, each line is acted on once and in order: the
// partner holds the same lines, the client the same facts, and what follows
// the empty line waits as the body.
TEST_F(HeaderLineTest, HeadSplitAnywhereIsReadAsWhole) {
    const std::string head =
        "POST http://example.org/form HTTP/1.0\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n"
        "Connection: X-Drop\r\nX-Drop: 1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Content-Length: 3\r\nCookie: a=b\r\n\r\n";
    struct Seen {
        std::string forwarded, method, url, names, body;
        bool keepAlive;
        int64_t length;
        int32_t held;
    };
    auto seen = [](Connection* c) {
        return Seen{unread(c->partner->forwardHeaders),
                    c->method,
                    c->url,
                    c->connectionNames,
                    unread(c->in),
                    (c->flags & CF_KEEP_ALIVE) != 0,
                    c->requestHead.contentLength,
                    c->heldRevalidationLength};
    };
    auto readIn = [&](const std::vector<std::string>& pieces) {
        Connection* c = newClient();
        HeadRead read{After::Keep, false, false};
        for (size_t i = 0; i < pieces.size(); i++) {
            EXPECT_FALSE(read.complete) << "complete before piece " << i;
            bufferAppend(&c->in, pieces[i].data(), static_cast<int32_t>(pieces[i].size()));
            read = readRequestHead(c);
            EXPECT_EQ(After::Keep, read.after);
        }
        EXPECT_TRUE(read.complete);
        EXPECT_TRUE(read.carriageReturn);
        Seen got = seen(c);
        destroyConnection(c);
        return got;
    };
    Seen whole = readIn({head + "abc"});
    EXPECT_EQ("abc", whole.body);
    EXPECT_EQ(3, whole.length);
    EXPECT_TRUE(whole.keepAlive);
    EXPECT_EQ("x-drop", whole.names);
    EXPECT_GT(whole.held, 0);
    std::vector<std::vector<std::string>> feeds;
    for (size_t cut = 1; cut < head.size(); cut++) feeds.push_back({head.substr(0, cut), head.substr(cut) + "abc"});
    std::vector<std::string> bytewise;
    for (char ch : head) bytewise.emplace_back(1, ch);
    bytewise.back() += "abc";
    feeds.push_back(bytewise);
    for (const auto& pieces : feeds) {
        SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, the first of " << pieces[0].size());
        Seen got = readIn(pieces);
        EXPECT_EQ(whole.forwarded, got.forwarded);
        EXPECT_EQ(whole.method, got.method);
        EXPECT_EQ(whole.url, got.url);
        EXPECT_EQ(whole.names, got.names);
        EXPECT_EQ(whole.body, got.body);
        EXPECT_EQ(whole.keepAlive, got.keepAlive);
        EXPECT_EQ(whole.length, got.length);
        EXPECT_EQ(whole.held, got.held);
    }
}

TEST_F(HeaderLineTest, ConsumedHeadersDecideAndOthersAreForwarded) {
    for (const HeaderCase& k : kHeaders) {
        SCOPED_TRACE(k.line);
        Connection* c = newClient();
        // HTTP/1.0: the connection is kept only when a header asks for it.
        ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.0\r"}), 1);
        Connection* s = c->partner;
        ASSERT_EQ(feed(c, {k.line}), 1);
        EXPECT_EQ(unread(s->forwardHeaders), k.forwarded ? std::string(k.line) + "\n" : "");
        EXPECT_EQ(k.refresh, (c->flags & CF_REFRESH) != 0);
        // The exchange has to end first, because the access-log line read below is written only
        // then.
        answerEnds(c);
        std::vector<std::string> lines = loggedExchanges();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(k.cacheWord, unit_support::logField(lines.back(), 2)) << lines.back();
        EXPECT_EQ(k.kept, staysOpen(c));
        if (c != nullptr) destroyConnection(c);
    }
}

TEST_F(HeaderLineTest, ContentLengthIsReadForTheClient) {
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"POST http://example.org/ HTTP/1.1\r", "content-length:   1234\r"}), 1);
    EXPECT_EQ(c->requestHead.contentLength, 1234);
}

// The header name matches in any case but the word Basic only as written, so "basic abc=" is kept
// whole, just as the Digest value keeps its scheme.
TEST_F(HeaderLineTest, CredentialsDropOnlyTheBasicWord) {
    struct {
        const char* line;
        const char* credentials;
    } cases[] = {
        {"Proxy-Authorization: Basic abc=\r", "abc="},
        {"proxy-authorization:Basic    abc=", "abc="},
        {"Proxy-Authorization: Digest abc=\r", "Digest abc="},
        {"Proxy-Authorization: basic abc=\r", "basic abc="},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.1\r", k.line}), 1);
        EXPECT_EQ(c->credentials, k.credentials);
        EXPECT_EQ(unread(c->partner->forwardHeaders), "");
        destroyConnection(c);
    }
}

// Whether the connection stays after this exchange: the version, then each
// Connection or Proxy-Connection word in turn; once a page of ours has
// ended it, only a word of the client's brings it back.
TEST_F(HeaderLineTest, ConnectionWordsDecideWhetherItStays) {
    server->peerNet.keys[0] = 0x11111111;
    const char* badKey = "Anon-Proxy-Authorization: 0badcafe\r";
    struct {
        const char* name;
        std::vector<const char*> lines;
        bool keepAlive;
    } cases[] = {
        {"1.1 stays", {"GET http://example.org/ HTTP/1.1\r"}, true},
        {"1.0 goes", {"GET http://example.org/ HTTP/1.0\r"}, false},
        {"close ends 1.1", {"GET http://example.org/ HTTP/1.1\r", "Connection: close\r"}, false},
        {"keep-alive keeps 1.0", {"GET http://example.org/ HTTP/1.0\r", "Proxy-Connection: keep-alive\r"}, true},
        {"the last word decides",
         {"GET http://example.org/ HTTP/1.1\r", "Connection: close\r", "Proxy-Connection: keep-alive\r"},
         true},
        {"close wins within a line", {"GET http://example.org/ HTTP/1.1\r", "Connection: keep-alive, close\r"}, false},
        {"a page ends it", {"GET http://example.org/ HTTP/1.1\r", badKey}, false},
        {"other words leave the page's end",
         {"GET http://example.org/ HTTP/1.1\r", badKey, "Connection: x-other\r"},
         false},
        {"keep-alive after the page", {"GET http://example.org/ HTTP/1.1\r", badKey, "Connection: keep-alive\r"}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Connection* c = newClient();
        // Whole, and a line at a time.
        Connection* stepped = newClient();
        std::string head;
        for (const char* line : k.lines) {
            head += std::string(line) + "\n";
            ASSERT_EQ(1, feed(stepped, {line}));
        }
        bufferAppend(&c->in, head.data(), static_cast<int32_t>(head.size()));
        ASSERT_EQ(After::Keep, readRequestHead(c).after);
        EXPECT_EQ(k.keepAlive, (c->flags & CF_KEEP_ALIVE) != 0);
        EXPECT_EQ(k.keepAlive, (stepped->flags & CF_KEEP_ALIVE) != 0);
        destroyConnection(c);
        destroyConnection(stepped);
    }
}

TEST_F(HeaderLineTest, ForeignPeerKeyGetsThePageAndClosesThePartner) {
    // None of the three keys equals the one the client sends, so the key is seen but not accepted.
    server->peerNet.keys[0] = 0x11111111;
    server->peerNet.keys[1] = 0x22222222;
    server->peerNet.keys[2] = 0x33333333;
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.1\r", "Anon-Proxy-Authorization: 0badcafe\r"}), 1);
    Connection* s = c->partner;
    // What the router is handed about the key.
    EXPECT_TRUE(c->peerFlags & PF_KEY_SEEN);
    EXPECT_FALSE(c->peerFlags & PF_FROM_PEER);
    EXPECT_NE(unread(c->out).find("Bad key number<br /><a href=\"registerProxy.php\">Re-register proxy</a>"),
              std::string::npos);
    EXPECT_EQ(unread(s->forwardHeaders), "");
    // Nothing is fetched: the client goes once it has the page, and the
    // exchange is logged as an ordinary client's.
    EXPECT_FALSE(staysOpen(c));
    std::vector<std::string> lines = loggedExchanges();
    ASSERT_EQ(1u, lines.size());
    // An accepted peer would be logged with "proxy:" in front; here the field holds the bare
    // client address.
    EXPECT_EQ("127.0.0.2:0", unit_support::logField(lines[0], 3)) << lines[0];
}

TEST_F(HeaderLineTest, OwnPeerKeyMarksTheExchangeAsFromAPeer) {
    server->peerNet.keys[0] = 0x11111111;
    server->peerNet.keys[1] = 0x22222222;
    // The matching key is put in the last of the three slots, so a lookup that compared only the
    // first would fail here.
    server->peerNet.keys[2] = 0x0badcafe;
    // In the second row just the first eight of ten digits count, giving 0BADCAFE. Reading all ten
    // and keeping the low 32 bits would give ADCAFE99, which is no key of ours. Hex digits match
    // in either case.
    struct {
        const char* line;
        bool networkOn;
    } cases[] = {
        {"Anon-Proxy-Authorization: 0badcafe\r", true},
        // Eight digits at most: what follows is not part of the key.
        {"anon-proxy-authorization:   0BADCAFE99\r", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        server->peerNet.anonProxy = k.networkOn;
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.1\r", k.line}), 1);
        Connection* s = c->partner;
        // What the router is handed about the key.
        EXPECT_EQ(c->peerFlags & (PF_KEY_SEEN | PF_FROM_PEER), PF_KEY_SEEN | PF_FROM_PEER);
        // Answers fetched for a peer are not stored while the network is on;
        // such exchanges are not logged, so only the bit shows it.
        EXPECT_EQ((s->flags & CF_NO_WRITE) != 0, k.networkOn);
        EXPECT_TRUE(outputDrained(c));
        EXPECT_EQ(unread(s->forwardHeaders), "");
        // The log carries over from one case to the next, so the test compares line counts:
        // unchanged with the network on, one more with it off.
        size_t before = loggedExchanges().size();
        answerEnds(c);
        std::vector<std::string> lines = loggedExchanges();
        if (k.networkOn) {
            EXPECT_EQ(before, lines.size());
        } else {
            ASSERT_EQ(before + 1, lines.size());
            EXPECT_EQ("proxy:", unit_support::logField(lines.back(), 3).substr(0, 6)) << lines.back();
            EXPECT_EQ("none", unit_support::logField(lines.back(), 2)) << lines.back();
        }
        // The exchange goes on as any other: the client stays.
        EXPECT_TRUE(staysOpen(c));
        ASSERT_NE(c, nullptr);
        destroyConnection(c);
    }
}

// Read or not, the client's date goes on as one line: routing may put the
// stored copy's date in its place.
TEST_F(HeaderLineTest, IfModifiedSinceIsHeldAsOneLineWhetherReadableOrNot) {
    Connection* c = newClient();
    ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.1\r", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r"}), 1);
    EXPECT_STRNE(c->ifModifiedSince, "");
    EXPECT_EQ(unread(c->partner->forwardHeaders), "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    destroyConnection(c);

    c = newClient();
    ASSERT_EQ(feed(c, {"GET http://example.org/ HTTP/1.1\r", "If-Modified-Since: yesterday\r",
                       "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r"}),
              1);
    EXPECT_STREQ(c->ifModifiedSince, "");
    EXPECT_EQ(unread(c->partner->forwardHeaders), "If-Modified-Since: yesterday\r\n");
    EXPECT_EQ(c->heldRevalidationLength, 30);
}

}  // namespace

}  // namespace marrowfen
