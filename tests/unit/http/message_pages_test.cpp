#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_buffer.h"
#include "http/message_pages.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// A client record whose GET of http://h.example/a failed, with its
// server-side partner, built by hand.
class PageTest : public ::testing::Test {
public:
    void SetUp() override {
        server.ourUrl = strdup("http://front.example/");
        client = new ClientConnection();
        upstream = new UpstreamConnection();
        client->server = upstream->server = &server;
        client->partner = upstream;
        upstream->partner = client;
        upstream->flags = CF_SERVER_SIDE;
        client->method = upstream->method = "GET";
        client->url = strdup("http://h.example/a");
        upstream->url = strdup("http://h.example/a");
        upstream->urlParts.host = "h.example";
        upstream->urlParts.port = 8080;
    }
    void TearDown() override {
        for (Connection* c : {client, upstream}) {
            bufferFree(&c->out);
            free(c->url);
            delete c;
        }
        free(server.ourUrl);
    }
    static std::string queued(const Connection* c) {
        if (!c->out.data) return "";
        return std::string(c->out.data + c->out.start, c->out.end - c->out.start);
    }
    void setClientUrl(const char* url) {
        free(client->url);
        client->url = strdup(url);
    }

    // These stay public because the case functions are not members of the fixture, yet reach the
    // server state through it.
    ServerState server{};
    Connection* client;
    Connection* upstream;
};

TEST_F(PageTest, ErrorPageForAGetIsLaidOutInFull) {
    sendErrorPage(upstream, "Could not connect");
    EXPECT_EQ(queued(client),
              "HTTP/1.0 404 Error\r\nContent-Type: text/html\r\nPragma: no-cache\r\nCache-control: no-cache\r\n"
              "Connection: close\r\nAnon-Proxy: message\r\n\r\n<html><head><title>Error</title></head>"
              "<base href=\"http://front.example/\"><body><link rel=stylesheet href='marrowfen.css' /><center>"
              "<table border=0><tr><td class=etd><img src='img/question.jpg' /></td><td class=etd><h2>"
              "Could not connect<p /><a href=\"http://www.google.com/search?q=cache%3ahttp%3a%2f%2fh%2eexample%2fa\">"
              "Search Google Cache</a></h2></td></table><br /><br />"
              "<a class=smallf href=\"http://h.example/a\">http://h.example/a</a><br /><table border=0><tr>"
              "<td class=etd><font class=smallf><script language=javascript>\n\nvar d=new Date(); "
              "document.writeln(d.toString());\n\n</script></font></td></table>\n</center></body></html>");
    EXPECT_EQ(queued(upstream), "");
    // The access log reports the page's status on the server side.
    EXPECT_EQ(upstream->status, 404);
}

// One variation of the page: how the pair is altered first, the status text, and which fragments
// must or must not appear. The status text goes straight behind the HTTP version, so it may carry
// a further header line after a CR LF, as the login case does.
struct PageCase {
    const char* name;
    std::function<void(PageTest&, Connection* client, Connection* upstream)> change;
    const char* statusText;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

void PrintTo(const PageCase& pc, std::ostream* os) { *os << pc.name; }

class PageVariantTest : public PageTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageVariantTest, CarriesTheRightParts) {
    const PageCase& pc = GetParam();
    // The change has to come first, because the page is built from the records' state at the time
    // of the call.
    pc.change(*this, client, upstream);
    sendMessagePage(upstream, "the message", pc.statusText);
    std::string page = queued(client);
    EXPECT_THAT(page, HasSubstr("<h2>the message"));
    for (const auto& text : pc.present) EXPECT_THAT(page, HasSubstr(text));
    for (const auto& text : pc.absent) EXPECT_THAT(page, Not(HasSubstr(text)));
}

// The start of the date script, which goes with the link to the requested URL: both vanish when
// the request is not a GET.
const char kScript[] = "<script language=javascript>";

INSTANTIATE_TEST_SUITE_P(
    Cases, PageVariantTest,
    ::testing::Values(
        PageCase{"BlockedHasNoSearchLink",
                 [](PageTest&, Connection*, Connection*) {},
                 "403 Access blocked",
                 {"HTTP/1.0 403 Access blocked\r\n", "<a class=smallf href=\"http://h.example/a\">", kScript},
                 {"Search Google Cache"}},
        PageCase{"NonGetHasNeitherLink",
                 [](PageTest&, Connection* c, Connection* s) {
                     c->method = "POST";
                     s->method = "POST";
                 },
                 "404 Error",
                 {"</h2></td></table><br /><br /></center></body></html>"},
                 {"Search Google Cache", "smallf", kScript}},
        PageCase{"PeerRequestHasNoBase",
                 [](PageTest&, Connection* c, Connection*) { c->peerFlags |= PF_KEY_SEEN; },
                 "404 Error",
                 {"<title>Error</title></head><body>"},
                 {"<base"}},
        PageCase{"NoFrontEndHasNoBase",
                 [](PageTest& t, Connection*, Connection*) {
                     free(t.server.ourUrl);
                     t.server.ourUrl = nullptr;
                 },
                 "404 Error",
                 {"<title>Error</title></head><body>"},
                 {"<base"}},
        PageCase{"TimedOutPicture",
                 [](PageTest&, Connection*, Connection* s) { s->pageImage = "img/timed_out.jpg"; },
                 "404 Error",
                 {"<img src='img/timed_out.jpg' />"},
                 {"question.jpg"}},
        PageCase{"LoginChallengeInTheHead",
                 [](PageTest&, Connection*, Connection*) {},
                 "407 Proxy login required\r\nProxy-Authenticate: Basic realm=\"Please login to the proxy\"",
                 {"HTTP/1.0 407 Proxy login required\r\nProxy-Authenticate: Basic realm=\"Please login to the "
                  "proxy\"\r\nContent-Type: text/html\r\n"},
                 {}},
        PageCase{"UrlIsEscapedInTheLink",
                 [](PageTest& t, Connection*, Connection*) { t.setClientUrl("http://h.example/<x>\"y'&z"); },
                 "404 Error",
                 {"<a class=smallf href=\"http://h.example/&lt;x&gt;&quot;y&#39;&amp;z\">"
                  "http://h.example/&lt;x&gt;&quot;y&#39;&amp;z</a>",
                  "cache%3ahttp%3a%2f%2fh%2eexample%2f%3cx%3e%22y%27%26z\">"},
                 {"<x>", "y'"}}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// Here the page is requested on the client record, yet the status still goes to its partner. The
// number is taken from the front of the text, unaffected by the header line that follows it.
TEST_F(PageTest, PageStatusReachesTheServerSide) {
    sendMessagePage(client, "x", "407 Proxy login required\r\nProxy-Authenticate: Basic realm=\"r\"");
    EXPECT_EQ(upstream->status, 407);
    EXPECT_THAT(queued(client), StartsWith("HTTP/1.0 407 "));
}

// A client state in which an error page must be held back.
struct SuppressCase {
    const char* name;
    std::function<void(PageTest&, Connection* client)> change;
};

void PrintTo(const SuppressCase& sc, std::ostream* os) { *os << sc.name; }

class PageSuppressedTest : public PageTest, public ::testing::WithParamInterface<SuppressCase> {};

TEST_P(PageSuppressedTest, QueuesNothing) {
    GetParam().change(*this, client);
    // One case starts with bytes already queued, so the test compares with a snapshot instead of
    // an empty string.
    std::string before = queued(client);
    sendErrorPage(upstream, "Timed out");
    EXPECT_EQ(queued(client), before);
    // Still zero from the record's initialisation: a page that was not sent must leave no status
    // behind.
    EXPECT_EQ(upstream->status, 0);
}

// A page may not be mixed into a response that has begun, whether its bytes have left or still
// wait in the queue. A client without a URL gets no page either.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageSuppressedTest,
    ::testing::Values(SuppressCase{"ResponseAlreadyStarted", [](PageTest&, Connection* c) { c->bytesOut = 1; }},
                      SuppressCase{"OutputStillQueued",
                                   [](PageTest&, Connection* c) { bufferAppend(&c->out, "HTTP/1.1 200", 12); }},
                      SuppressCase{"NoUrl",
                                   [](PageTest&, Connection* c) {
                                       free(c->url);
                                       c->url = nullptr;
                                   }}),
    [](const ::testing::TestParamInfo<SuppressCase>& info) { return std::string(info.param.name); });

TEST_F(PageTest, ServerSideWithoutClientQueuesNothing) {
    // Both links are cut, so neither record still points to the other.
    client->partner = nullptr;
    upstream->partner = nullptr;
    sendErrorPage(upstream, "Timed out");
    EXPECT_EQ(queued(upstream), "");
    // SOCKS records get a different reply, so that path is checked for a missing client as well.
    upstream->flags |= CF_SOCKS;
    sendErrorPage(upstream, "Timed out");
    EXPECT_EQ(queued(upstream), "");
}

TEST_F(PageTest, SocksClientGetsTheTenByteFailureWhileNegotiating) {
    const std::string failure("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    for (Connection* c : {client, upstream}) c->flags |= CF_SOCKS;

    sendErrorPage(upstream, "Could not connect");
    EXPECT_EQ(queued(client), failure);
    EXPECT_EQ(queued(upstream), "");

    bufferFree(&client->out);
    upstream->headRead = true;
    sendErrorPage(upstream, "Could not connect");
    EXPECT_EQ(queued(client), "");
}

TEST_F(PageTest, ConnectErrorLinksTheDiagnosisWithTheEscapedHost) {
    // The link's attribute is delimited by single quotes, so an unescaped quote in the host would
    // end it early.
    upstream->urlParts.host = "h.example'&<x>";
    sendConnectErrorPage(upstream, "Timed out");
    EXPECT_THAT(queued(client),
                HasSubstr("<h2>Timed out<p /><a href='diagconnect.php?host=h.example&#39;&amp;&lt;x&gt;&port=8080'>"
                          "Diagnose Connection</a><br /><p />"));
}

// Of 9000 characters exactly 8195 remain. The first check finds the closing markup straight after
// them, so the cut applies to the message and not to the page; the second rules out a longer run
// anywhere.
TEST_F(PageTest, ErrorMessageIsCutAt8195Characters) {
    std::string longText(9000, 'm');
    sendErrorPage(client, "%s", longText.c_str());
    std::string page = queued(client);
    EXPECT_THAT(page, HasSubstr("<h2>" + std::string(8195, 'm') + "<p />"));
    EXPECT_THAT(page, Not(HasSubstr(std::string(8196, 'm'))));
}

TEST_F(PageTest, PlainPageIsMinimalAndGoesOnTheRecordItself) {
    // Neither the queued bytes nor the SOCKS bit hold it back.
    bufferAppend(&upstream->out, "x", 1);
    upstream->flags |= CF_SOCKS;
    sendPlainPage(upstream, "200 Proxy registration started", "Proxy registration %s", "started");
    EXPECT_EQ(queued(upstream),
              "xHTTP/1.0 200 Proxy registration started\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
              "<html><body>Proxy registration started</body></html>");
    EXPECT_EQ(queued(client), "");
}

// Queued bytes do not stop a plain page, but bytes already sent do.
TEST_F(PageTest, PlainPageAfterResponseBytesQueuesNothing) {
    client->bytesOut = 10;
    sendPlainPage(client, "500 Already registering proxy", "Proxy already registering");
    EXPECT_EQ(queued(client), "");
}

TEST_F(PageTest, BaseHrefNamesTheFrontEnd) {
    appendBaseHref(client);
    EXPECT_EQ(queued(client), "<base href=\"http://front.example/\">");
    free(server.ourUrl);
    server.ourUrl = nullptr;
    // Uses the upstream record because its queue is still empty, so anything appended would show.
    appendBaseHref(upstream);
    EXPECT_EQ(queued(upstream), "");
}

// The limit holds for both parts together: 3000 characters of the first leave room for 1095 of the
// second, 4095 in all.
TEST_F(PageTest, JoinedTextIsCutAt4095Characters) {
    std::string a(3000, 'a');
    std::string b(3000, 'b');
    appendJoined(client, a.c_str(), b.c_str());
    EXPECT_EQ(queued(client), a + std::string(1095, 'b'));
}

// Text that already looks like an entity is escaped again, so its ampersand grows into a second
// entity. Bytes outside ASCII pass through unchanged, and null gives an empty string.
TEST(EscapeHtml, ReplacesTheFiveSpecialCharacters) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain host.example", "plain host.example"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
        {"&amp;", "&amp;amp;"},
        {"\xc3\xa9<", "\xc3\xa9&lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
    EXPECT_EQ(escapeHtml(nullptr), "");
}

}  // namespace

}  // namespace marrowfen
