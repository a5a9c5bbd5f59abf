// The disk cache through the running daemon: what is stored, unexpired copies
// served without the origin, revalidation, and damaged files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The cache file's second line holds this date as 019941106084937: one digit, then 19941106084937
// for year, month, day, hour, minute and second. Tests that compare or plant files spell that
// stamp out, so a change here must be made there too.
const std::string kStoredDate = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kLastModified = "Last-Modified: " + kStoredDate + "\r\n";
// Far enough ahead that a copy counts as unexpired. Its form in the cache file is 420371231235959,
// after the comma that follows the Last-Modified stamp.
const std::string kFuture = "Expires: Thu, 31 Dec 2037 23:59:59 GMT\r\n";
const std::string kBody = "<html>stored page</html>";

// The origin's answers: a 200 with the given header lines, or a 304 when the
// request is conditional and notModified is set.
struct OriginScript {
    // With both lines the default answer can be stored and then served unasked. Tests take one
    // away to get a copy that must be revalidated (no Expires) or an answer that is not stored (no
    // Last-Modified).
    std::string headers = kLastModified + kFuture;
    std::string statusLine = "HTTP/1.1 200 OK";
    bool notModified = false;
    std::string body = kBody;
};

// A fresh daemon and origin for each start, so that no cache file of an
// earlier case is left.
class CacheE2e : public ::testing::Test {
protected:
    void startWith(const OriginScript& script, const std::string& config = "") {
        // The responder reads script_ through this when a request comes in, and stored() builds
        // the expected answer from the same member. Setting it before the origin starts keeps the
        // two in step.
        script_ = script;
        startOrigin(
            [this](const std::string& request) {
                // Both conditions count: the first fetch carries no If-Modified-Since, so it gets
                // the full 200 and fills the cache even when notModified is set.
                if (script_.notModified && request.find("If-Modified-Since:") != std::string::npos)
                    return OriginReply{"HTTP/1.1 304 Not Modified\r\n\r\n"};
                return OriginReply{httpResponse(script_.body, script_.statusLine, script_.headers)};
            },
            config);
    }

    void startOrigin(StandInOrigin::Responder responder, const std::string& config = "") {
        // The old daemon is stopped, and its exit status checked, while its origin still exists.
        // Only then are both replaced, so request counts and cache files start from nothing.
        stopProxy();
        origin_ = std::make_unique<StandInOrigin>(std::move(responder));
        proxy_ = std::make_unique<ProxyServer>(config);
        // A failed ASSERT returns from this helper, not from the test that called it. Callers that
        // must not go on wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(proxy_->start()) << proxy_->serverStderr();
    }

    // A stored copy without Expires, and an origin that answers a
    // conditional request with 304.
    void storeRevalidatable() {
        OriginScript script;
        // Without Expires the copy is stored but not served unasked, so the next get() makes the
        // proxy send a conditional request.
        script.headers = kLastModified;
        script.notModified = true;
        startWith(script);
        EXPECT_EQ(get(), stored());
        // Tests look at requests()[1] as the revalidation. That holds only if exactly one answer
        // was fetched and stored here.
        ASSERT_EQ(cacheFiles().size(), 1u);
    }

    std::string url() const { return origin_->url("/page"); }

    // What the client gets, less the proxy's own last head line: asked to
    // close, the proxy says that it does (a message page says so itself).
    std::string get(const std::string& extra = "", const std::string& method = "GET") {
        // The request line carries the absolute URL, as a client sends it to a proxy. extra must
        // hold whole header lines, each with its own CRLF, because the blank line is appended
        // right after it.
        std::string answer =
            exchange(proxy_->port(), method + " " + url() + " HTTP/1.1\r\nHost: " + origin_->address() +
                                         "\r\nConnection: close\r\n" + extra + "\r\n");
        // The blank line is part of the search, so the header is found only as the last line of a
        // head. Skipping 2 characters keeps the CRLF that ends the line before. The 19 erased are
        // the 17 of "Connection: close" and its own CRLF.
        size_t said = answer.find("\r\nConnection: close\r\n\r\n");
        if (said != std::string::npos)
            answer.erase(said + 2, 19);
        else if (!answer.empty() && answer.find("Anon-Proxy: message") == std::string::npos)
            ADD_FAILURE() << "no Connection: close in " << answer.substr(0, 300);
        // An empty answer comes back without a failure from here, so the caller's comparison has
        // to catch it.
        return answer;
    }

    // This is the answer of script_, not of whatever responder runs. After a direct startOrigin()
    // it is still the default page, unless startWith() has set another script in the same test.
    std::string stored() const { return httpResponse(script_.body, script_.statusLine, script_.headers); }

    // Cache files below "data". The exchange that writes one has ended by
    // the time its client has the whole answer.
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> names;
        std::string data = proxy_->cacheDir() + "/data";
        // The data directory may not exist while nothing has been stored, and the iterator would
        // throw on a missing path. No directory therefore counts as no files.
        if (!std::filesystem::exists(data)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
            if (entry.is_regular_file()) names.push_back(entry.path().string());
        // Directory order is unspecified, so callers check that the size is 1 before they use
        // element 0.
        return names;
    }

    // Stops the daemon, which writes out its access log, and looks for the
    // cache word in it.
    bool accessLogHas(const std::string& word) {
        // No request can follow in the same test, since the daemon is gone. proxy_ itself stays,
        // so its logs can still be read afterwards.
        stopServer();
        // The tabs on both sides make the word match a whole field between two others, not a piece
        // of a URL.
        return proxy_->accessLog().find("\t" + word + "\t") != std::string::npos;
    }

    void stopServer() {
        // Both accessLogHas() and TearDown() come through here, so a second call must do nothing.
        // The same goes for a test that started no daemon.
        if (!proxy_ || proxy_->stopped()) return;
        // A daemon that died during the test is reported here with its error log, before stop() is
        // asked for an exit status.
        EXPECT_TRUE(proxy_->running()) << proxy_->errorLog();
        EXPECT_EQ(proxy_->stop(), 0) << proxy_->serverStderr();
    }

    void stopProxy() {
        stopServer();
        proxy_.reset();
    }

    // Runs after a failed ASSERT as well, so each case in the fixture ends with the check for a
    // clean exit.
    void TearDown() override { stopProxy(); }

    // Members are destroyed in reverse order, so the proxy would go before the origin it talks to.
    std::unique_ptr<StandInOrigin> origin_;
    std::unique_ptr<ProxyServer> proxy_;
    OriginScript script_;
};

TEST_F(CacheE2e, UnexpiredCopyIsServedWithoutTheOrigin) {
    // A small body comes with the head; a large one in many later reads.
    std::string large;
    // Counting up ("0,1,2,...") makes each stretch of the body different, so a block that is lost,
    // doubled or moved shows in the comparison.
    for (int i = 0; large.size() < 300000; i++) large += std::to_string(i) + ",";
    for (const std::string& body : {kBody, large}) {
        SCOPED_TRACE(body.size());
        OriginScript script;
        script.body = body;
        startWith(script);
        EXPECT_EQ(get(), stored());
        ASSERT_EQ(cacheFiles().size(), 1u) << proxy_->errorLog();
        // The whole file is compared: the URL, the two stamps with a comma between them, then the
        // response as the origin sent it. The proxy's own Connection line is not in it.
        EXPECT_EQ(readFile(cacheFiles()[0]), url() + "\n019941106084937,420371231235959\n" + stored());

        EXPECT_EQ(get(), stored());
        EXPECT_EQ(get(), stored());
        // One fetch and two hits. Each body has its own daemon and origin, so the count starts at
        // 0 again in the second round.
        EXPECT_EQ(origin_->requestCount(), 1);
    }
    // After the loop proxy_ is the daemon of the last round, so this reads the log for the large
    // body.
    EXPECT_TRUE(accessLogHas("unexpired")) << proxy_->accessLog();
}

TEST_F(CacheE2e, KeepAliveClientMixesStoredAndFetchedAnswers) {
    startOrigin([](const std::string& request) {
        // The spaces tie the match to the request line as the origin receives it, with the bare
        // path. The client sent the absolute URL.
        bool stored = request.find(" /page ") != std::string::npos;
        return OriginReply{
            httpResponse(stored ? kBody : "fetched", "HTTP/1.1 200 OK", stored ? kLastModified + kFuture : ""), false};
    });
    int fd = connectTo(proxy_->port());
    ASSERT_GE(fd, 0);
    // Declared outside ask so that it lasts for the whole connection: bytes read past the end of
    // one answer belong to the next.
    std::string pending;
    auto ask = [&](const std::string& path) {
        sendAll(fd, "GET " + origin_->url(path) + " HTTP/1.1\r\nHost: " + origin_->address() +
                        "\r\nProxy-Connection: keep-alive\r\n\r\n");
        std::string answer;
        readMessage(fd, pending, answer);
        return answer;
    };
    // Compared without get()'s trimming: the client asks to keep the connection, so no Connection:
    // close line is expected in the answer.
    const std::string page = httpResponse(kBody, "HTTP/1.1 200 OK", kLastModified + kFuture);
    EXPECT_EQ(ask("/page"), page);
    EXPECT_EQ(ask("/page"), page);
    EXPECT_EQ(ask("/other"), httpResponse("fetched"));
    EXPECT_EQ(ask("/page"), page);
    EXPECT_EQ(ask("/other"), httpResponse("fetched"));
    close(fd);
    // One request for the first /page and two for /other, which has no Last-Modified and so is not
    // stored. The other two /page answers came from the cache, in between fetched ones on the same
    // client connection.
    EXPECT_EQ(origin_->requestCount(), 3);
}

// The kept upstream connection waits behind the file while a hit is sent; an
// origin that closes it meanwhile never gets the next request on it.
TEST_F(CacheE2e, KeptConnectionClosedDuringAHitCarriesNoFurtherRequest) {
    // Far more than the socket buffers hold: the hit stalls on its client.
    std::string large;
    for (int i = 0; large.size() < 8000000; i++) large += std::to_string(i) + ",";
    const std::string page = httpResponse(large, "HTTP/1.1 200 OK", kLastModified + kFuture);
    // Shared between the test body and the origin's script: connections numbers the accepted
    // connections, closeKept is the test's order to close the first one, and keptClosed reports
    // that it has been done.
    std::atomic<int> connections{0};
    std::atomic<bool> closeKept{false}, keptClosed{false};
    stopProxy();
    origin_ = std::make_unique<StandInOrigin>(StandInOrigin::Script([&](int fd) {
        int index = connections++;
        std::string pending, request;
        if (!readMessage(fd, pending, request)) return;
        // Any later connection gets the plain answer for /other. Only the first one, index 0,
        // serves the page and is then held open.
        if (index > 0) {
            sendAll(fd, httpResponse("fetched"));
            return;
        }
        sendAll(fd, page);
        // The script stays here after its answer, which leaves the connection open for the proxy
        // to keep until the test says otherwise.
        waitFor([&] { return closeKept.load(); });
        // shutdown ends both directions at once, so the proxy's side sees the end before
        // keptClosed lets the test go on.
        shutdown(fd, SHUT_RDWR);
        keptClosed = true;
    }));
    proxy_ = std::make_unique<ProxyServer>();
    ASSERT_TRUE(proxy_->start()) << proxy_->serverStderr();

    int fd = connectTo(proxy_->port());
    ASSERT_GE(fd, 0);
    auto send = [&](const std::string& path) {
        sendAll(fd, "GET " + origin_->url(path) + " HTTP/1.1\r\nHost: " + origin_->address() +
                        "\r\nProxy-Connection: keep-alive\r\n\r\n");
    };
    std::string pending, answer;
    // The first round fetches and stores the page, and leaves the upstream connection kept. The
    // client reads it in full, so the bytes seen later belong to the hit.
    send("/page");
    ASSERT_TRUE(readMessage(fd, pending, answer));
    EXPECT_EQ(answer, page);
    // The hit has begun and waits for its client, the next request queued
    // behind it; the origin closes the connection behind the file. The next
    // request is routed the moment the hit ends.
    send("/page");
    send("/other");
    char byte;
    // MSG_PEEK leaves the byte in the socket, so readMessage() below still gets the whole answer.
    // One byte is proof that the hit has begun; after that the client stops reading, and the 8 MB
    // body cannot be sent to its end.
    ASSERT_TRUE(waitFor([&] { return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1; }));
    closeKept = true;
    // The client starts to read only after the close is done. If it read earlier, the hit could
    // end first and /other might go out on a connection that is still open.
    ASSERT_TRUE(waitFor([&] { return keptClosed.load(); }));
    ASSERT_TRUE(readMessage(fd, pending, answer));
    EXPECT_EQ(answer, page);
    ASSERT_TRUE(readMessage(fd, pending, answer));
    EXPECT_EQ(answer, httpResponse("fetched"));
    close(fd);
    // One connection for the first /page and a new one for /other. The hit needed none.
    EXPECT_EQ(connections.load(), 2);
}

// The same request from another local address, read until the proxy closes.
std::string getFrom(int port, const std::string& from, const std::string& request) {
    int fd = connectTo(port, "127.0.0.1", from);
    // No connection gives an empty answer, so a HasSubstr check in the caller fails instead of
    // reading from a bad descriptor.
    if (fd < 0) return "";
    sendAll(fd, request);
    std::string answer;
    char chunk[4096];
    ssize_t n;
    // The wait ends on data, on end of stream (n is 0) or on an error other than EAGAIN. Only n >
    // 0 goes round again, so the last two, like a wait that runs out, end the loop with what has
    // come so far.
    while (waitFor([&] { return (n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) >= 0 || errno != EAGAIN; }) && n > 0)
        answer.append(chunk, size_t(n));
    close(fd);
    return answer;
}

TEST_F(CacheE2e, UnexpiredCopyIsStillSubjectToTheAccessRules) {
    const std::string rules =
        "<?php $config = array('access' => array(array(array('User IP', 'is', "
        "'127.0.0.3/32'), 'Block', 'Not for this address.'))); ?>";
    startOrigin(StandInOrigin::fixed(stored()), rules);
    EXPECT_EQ(get(), stored());
    ASSERT_EQ(cacheFiles().size(), 1u);

    std::string refused =
        getFrom(proxy_->port(), "127.0.0.3", "GET " + url() + " HTTP/1.1\r\nHost: " + origin_->address() + "\r\n\r\n");
    EXPECT_THAT(refused, HasSubstr("Not for this address."));
    EXPECT_THAT(refused, Not(HasSubstr(kBody)));
    // Still the one request that stored the page: the refusal was given without asking the origin,
    // and without the stored body.
    EXPECT_EQ(origin_->requestCount(), 1);
}

TEST_F(CacheE2e, ClientAskingForAFreshCopySkipsTheShortcut) {
    for (const char* header : {"Cache-Control: max-age=0\r\n", "Cache-Control: no-cache\r\n"}) {
        SCOPED_TRACE(header);
        // The copy has a far Expires and would be served unasked, so a second request at the
        // origin can only come from the client's header. The script has no notModified, so that
        // request is answered with a full 200.
        startWith({});
        EXPECT_EQ(get(), stored());
        ASSERT_EQ(cacheFiles().size(), 1u);
        EXPECT_EQ(get(header), stored());
        EXPECT_TRUE(origin_->waitForRequests(2));
        EXPECT_EQ(origin_->requestCount(), 2);
    }
}

TEST_F(CacheE2e, StoredCopyIsRevalidatedAndServedOnNotModified) {
    // An ASSERT inside the helper ends only the helper. This wrapper ends the test too, so
    // requests()[1] is not read after a failed start.
    ASSERT_NO_FATAL_FAILURE(storeRevalidatable());

    // The proxy's own conditional header, and the stored 200 for the 304.
    EXPECT_EQ(get(), stored());
    ASSERT_EQ(origin_->requestCount(), 2);
    // The date is the Last-Modified of the stored copy. The CRLFs on both sides pin the whole
    // line, so nothing may be added to the value.
    EXPECT_THAT(origin_->requests()[1], HasSubstr("\r\nIf-Modified-Since: " + kStoredDate + "\r\n"));
    EXPECT_THAT(origin_->requests()[0], Not(HasSubstr("If-Modified-Since")));
    // The log is checked last because accessLogHas() stops the daemon.
    EXPECT_TRUE(accessLogHas("read")) << proxy_->accessLog();
}

TEST_F(CacheE2e, ClientAskingForNoCacheStillGetsARevalidatedCopy) {
    ASSERT_NO_FATAL_FAILURE(storeRevalidatable());
    // The client's header does not force a full fetch here: the proxy still sends its stored date,
    // gets the 304 and answers with the stored 200.
    EXPECT_EQ(get("Cache-Control: no-cache\r\n"), stored());
    ASSERT_EQ(origin_->requestCount(), 2);
    EXPECT_THAT(origin_->requests()[1], HasSubstr("\r\nIf-Modified-Since: " + kStoredDate + "\r\n"));
    EXPECT_TRUE(accessLogHas("read")) << proxy_->accessLog();
}

// Another spelling of the origin's address finds the same copy.
TEST_F(CacheE2e, SpellingsOfTheHostShareOneCopy) {
    startWith({});
    EXPECT_EQ(get(), stored());
    // The spelling below is right for this address alone: 0x7F000002 is 7F.00.00.02, which is
    // 127.0.0.2. The dot after it is one more variation.
    ASSERT_EQ(origin_->address(), "127.0.0.2");
    std::string spelled = "http://0x7F000002.:" + std::to_string(origin_->port()) + "/page";
    // Cut 2 past the start of the blank-line mark, so the head keeps the CRLF of its last line.
    // The proxy's own line can then be put in before the blank line, as get(), which would strip
    // it, always asks for url().
    std::string head = stored().substr(0, stored().find("\r\n\r\n") + 2);
    EXPECT_EQ(exchange(proxy_->port(), "GET " + spelled + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              head + "Connection: close\r\n\r\n" + kBody);
    EXPECT_EQ(origin_->requestCount(), 1);
    EXPECT_EQ(cacheFiles().size(), 1u);
}

TEST_F(CacheE2e, ClientsOwnDateDecidesWhoGetsTheNotModified) {
    // The stored copy is dated 6 November 1994. A client date that is equal or earlier (1980) goes
    // to the origin as it is, and the 304 goes back to the client. For a later one (2000) the
    // proxy sends 1994 instead and turns the 304 into the stored 200.
    const struct {
        const char* name;
        std::string clientDate;
        bool clientGetsNotModified;
    } cases[] = {
        {"equal to the stored date", kStoredDate, true},
        {"earlier than the stored date", "Tue, 01 Jan 1980 00:00:00 GMT", true},
        {"later than the stored date", "Sat, 01 Jan 2000 00:00:00 GMT", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new daemon and origin for each row, so that requests()[1] is this row's conditional
        // request.
        ASSERT_NO_FATAL_FAILURE(storeRevalidatable());

        std::string answer = get("If-Modified-Since: " + row.clientDate + "\r\n");
        ASSERT_EQ(origin_->requestCount(), 2);
        std::string sent = origin_->requests()[1];
        if (row.clientGetsNotModified) {
            EXPECT_EQ(answer, "HTTP/1.1 304 Not Modified\r\n\r\n");
            EXPECT_THAT(sent, HasSubstr("\r\nIf-Modified-Since: " + row.clientDate + "\r\n"));
        } else {
            EXPECT_EQ(answer, stored());
            EXPECT_THAT(sent, HasSubstr("\r\nIf-Modified-Since: " + kStoredDate + "\r\n"));
            EXPECT_THAT(sent, Not(HasSubstr(row.clientDate)));
        }
    }
}

// The origin hears one If-Modified-Since whatever the client's date, read
// or not, with or without a stored copy the proxy revalidates.
TEST_F(CacheE2e, OneIfModifiedSinceReachesTheOrigin) {
    // Counts the header wherever it occurs. Each search starts one past the last match, or it
    // would find the same one for ever.
    auto lines = [](const std::string& request) {
        size_t n = 0;
        for (size_t at = request.find("If-Modified-Since:"); at != std::string::npos;
             at = request.find("If-Modified-Since:", at + 1))
            n++;
        return n;
    };
    // Three values that are no dates, one equal to the stored date and one later: together they
    // take the proxy through unreadable dates as well as both sides of the comparison.
    for (const std::string& date : {std::string("now"), std::string("-1"), std::string("0"), kStoredDate,
                                    std::string("Sat, 01 Jan 2000 00:00:00 GMT")}) {
        SCOPED_TRACE(date);
        // Nothing stored: the client's line goes on as it came.
        OriginScript plain;
        // No Last-Modified, so nothing is stored and the proxy has no date of its own to send.
        plain.headers = kFuture;
        startWith(plain);
        // Announced for each date, though the readable ones give no cause for these lines.
        proxy_->expectLog("problem with parsing if modified date: ");
        proxy_->expectLog("Unknown day of week: ");
        get("If-Modified-Since: " + date + "\r\n");
        ASSERT_EQ(origin_->requestCount(), 1);
        EXPECT_EQ(lines(origin_->requests()[0]), 1u) << origin_->requests()[0];
        EXPECT_THAT(origin_->requests()[0], HasSubstr("\r\nIf-Modified-Since: " + date + "\r\n"));

        // A stored copy: the client's line or the proxy's, never both.
        ASSERT_NO_FATAL_FAILURE(storeRevalidatable());
        // Needed a second time because storeRevalidatable() has put a new ProxyServer in place of
        // the one told above.
        proxy_->expectLog("problem with parsing if modified date: ");
        proxy_->expectLog("Unknown day of week: ");
        get("If-Modified-Since: " + date + "\r\n");
        ASSERT_EQ(origin_->requestCount(), 2);
        // Only the number is checked, since whose date is sent depends on the row.
        EXPECT_EQ(lines(origin_->requests()[1]), 1u) << origin_->requests()[1];
    }
}

// A client's Pragma no-cache stands for Cache-Control no-cache when it sends
// no Cache-Control: the unexpired copy is revalidated, not served unasked.
TEST_F(CacheE2e, PragmaNoCacheWithoutCacheControlRevalidates) {
    const struct {
        const char* name;
        std::string headers;
        bool revalidated;
    } cases[] = {
        {"nothing asked", "", false},
        {"Pragma no-cache", "Pragma: no-cache\r\n", true},
        {"Pragma beside a Cache-Control", "Pragma: no-cache\r\nCache-Control: max-age=600\r\n", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OriginScript script;
        // A revalidation ends in the stored 200, just like a hit, so the client's answer is the
        // same in all rows. Only the origin's request count tells them apart.
        script.notModified = true;
        startWith(script);
        EXPECT_EQ(get(), stored());
        ASSERT_EQ(cacheFiles().size(), 1u);
        EXPECT_EQ(get(row.headers), stored());
        ASSERT_EQ(origin_->requestCount(), row.revalidated ? 2 : 1);
        if (row.revalidated) {
            EXPECT_THAT(origin_->requests()[1], HasSubstr("\r\nIf-Modified-Since: " + kStoredDate + "\r\n"));
        }
    }
}

TEST_F(CacheE2e, OnlyCacheableAnswersAreStored) {
    // Each row departs in one point from an answer that would be stored. In "private" the word
    // stands after max-age=60, so it must be found anywhere in the list, not only at its start.
    const struct {
        const char* name;
        std::string statusLine;
        std::string headers;
        std::string requestHeaders;
        std::string method;
    } cases[] = {
        {"no Last-Modified", "HTTP/1.1 200 OK", kFuture, "", "GET"},
        {"unreadable Last-Modified", "HTTP/1.1 200 OK", "Last-Modified: yesterday\r\n" + kFuture, "", "GET"},
        {"status 203", "HTTP/1.1 203 Non-Authoritative Information", kLastModified + kFuture, "", "GET"},
        {"private", "HTTP/1.1 200 OK", kLastModified + kFuture + "Cache-Control: max-age=60, private\r\n", "", "GET"},
        {"no-store", "HTTP/1.1 200 OK", kLastModified + kFuture + "Cache-Control: no-store\r\n", "", "GET"},
        {"Pragma no-cache in the request", "HTTP/1.1 200 OK", kLastModified + kFuture, "Pragma: no-cache\r\n", "GET"},
        {"not a GET", "HTTP/1.1 200 OK", kLastModified + kFuture, "Content-Length: 0\r\n", "POST"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OriginScript script;
        script.statusLine = row.statusLine;
        script.headers = row.headers;
        startWith(script);
        // Only the second row sends "yesterday". The other rows announce the lines too and do not
        // produce them.
        proxy_->expectLog("Unknown day of week: yesterday");
        proxy_->expectLog("problem with parsing last-modified date: yesterday");
        EXPECT_EQ(get(row.requestHeaders, row.method), stored());
        // The same request again must reach the origin: an answer kept anywhere would leave the
        // count at 1.
        EXPECT_EQ(get(row.requestHeaders, row.method), stored());
        EXPECT_EQ(origin_->requestCount(), 2);
        EXPECT_TRUE(cacheFiles().empty());
    }
}

// The standard rules of a shared cache: one user's answer is never another's.
TEST_F(CacheE2e, AnswersForOneUserAreNotKept) {
    const std::string auth = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
    const std::string base = kLastModified + kFuture;
    // "Cookie, " has 8 characters, so 1024 of them make exactly 8192. The coding list below takes
    // 482 times 17, which is 8194. The pair shows that the names in a long Vary decide, not its
    // length: the first is not kept, the second is.
    std::string longVary;
    while (longVary.size() < 8192) longVary += "Cookie, ";
    std::string longEncodingVary;
    while (longEncodingVary.size() < 8192) longEncodingVary += "Accept-Encoding, ";
    // A request with credentials is kept only when the answer allows it by public, s-maxage or
    // must-revalidate. A cookie in the request alone does no harm, as the last row shows;
    // Set-Cookie or Vary: Cookie in the answer does.
    const struct {
        const char* name;
        std::string requestHeaders;
        std::string responseHeaders;
        bool kept;
    } cases[] = {
        {"credentials", auth, base, false},
        {"credentials, public answer", auth, base + "Cache-Control: public\r\n", true},
        {"credentials, s-maxage", auth, base + "Cache-Control: s-maxage=600\r\n", true},
        {"credentials, must-revalidate", auth, base + "Cache-Control: max-age=60, must-revalidate\r\n", true},
        {"a cookie is set", "", base + "Set-Cookie: session=alice\r\n", false},
        {"varies by cookie", "Cookie: user=alice\r\n", base + "Vary: Cookie\r\n", false},
        {"varies by everything", "", base + "Vary: *\r\n", false},
        {"varies by coding and agent", "", base + "Vary: Accept-Encoding, User-Agent\r\n", false},
        {"Vary of 8 KB", "", base + "Vary: " + longVary + "\r\n", false},
        {"coding Vary of 8 KB", "", base + "Vary: " + longEncodingVary + "\r\n", true},
        {"ordinary public answer", "Cookie: user=alice\r\n", base, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        OriginScript script;
        script.headers = row.responseHeaders;
        startWith(script);
        EXPECT_EQ(get(row.requestHeaders), stored());
        EXPECT_EQ(cacheFiles().size(), row.kept ? 1u : 0u);
        // Somebody else, without credentials or cookies.
        EXPECT_EQ(get(), stored());
        // A kept answer serves the second client without the origin (1 request). Otherwise that
        // client causes a fetch of its own (2).
        EXPECT_EQ(origin_->requestCount(), row.kept ? 1 : 2);
        EXPECT_TRUE(proxy_->running());
    }
}

// Each kind of client gets the copy made for its kind.
TEST_F(CacheE2e, AnswerThatVariesByCodingIsKeptPerCoding) {
    startOrigin([](const std::string& request) {
        // A plain text search that knows just the two ways the compressed clients below begin
        // their list. It would also match "gzip;q=0", but that row is meant to be answered from
        // the cache.
        bool gzip = request.find("Accept-Encoding: gzip") != std::string::npos ||
                    request.find("Accept-Encoding: deflate, gzip") != std::string::npos;
        std::string headers = kLastModified + kFuture + "Vary: Accept-Encoding\r\n";
        if (gzip)
            return OriginReply{httpResponse("GZIP BYTES", "HTTP/1.1 200 OK", headers + "Content-Encoding: gzip\r\n")};
        return OriginReply{httpResponse("plain text", "HTTP/1.1 200 OK", headers)};
    });
    // The rows share one daemon and depend on their order: originRequests is the running total.
    // The first row stores the gzip copy, the second the plain one, and the total stays at 2 for
    // the rest.
    const struct {
        const char* client;
        std::string header;
        bool gzip;
        int originRequests;
    } cases[] = {
        {"compressed curl", "Accept-Encoding: deflate, gzip, br, zstd\r\n", true, 1},
        {"plain curl", "", false, 2},
        {"browser", "Accept-Encoding: gzip, deflate, br\r\n", true, 2},
        {"urllib", "Accept-Encoding: identity\r\n", false, 2},
        {"gzip refused", "Accept-Encoding: gzip;q=0, identity\r\n", false, 2},
        {"plain again", "", false, 2},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.client);
        std::string answer = get(row.header);
        EXPECT_THAT(answer, HasSubstr(row.gzip ? "GZIP BYTES" : "plain text"));
        EXPECT_THAT(answer, Not(HasSubstr(row.gzip ? "plain text" : "GZIP BYTES")));
        EXPECT_EQ(origin_->requestCount(), row.originRequests);
    }
    EXPECT_EQ(cacheFiles().size(), 2u);
}

TEST_F(CacheE2e, RangeRequestIsAnsweredByTheOrigin) {
    const std::string body = "0123456789";
    // body is captured by value because the responder is kept in origin_, which outlives this
    // test's local variables.
    startOrigin([body](const std::string& request) {
        std::string headers = kLastModified + (request.find("fresh") != std::string::npos ? kFuture : "");
        // Tested before Range, so a conditional header slipped into the range request would give a
        // 304 in place of the part.
        if (request.find("If-Modified-Since:") != std::string::npos)
            return OriginReply{"HTTP/1.1 304 Not Modified\r\n\r\n"};
        if (request.find("Range: bytes=2-5") != std::string::npos)
            return OriginReply{httpResponse(body.substr(2, 4), "HTTP/1.1 206 Partial Content",
                                            headers + "Content-Range: bytes 2-5/10\r\n")};
        return OriginReply{httpResponse(body, "HTTP/1.1 200 OK", headers)};
    });
    // An unexpired copy, and one that would be revalidated.
    for (const char* path : {"/fresh", "/stale"}) {
        SCOPED_TRACE(path);
        std::string target = origin_->url(path);
        auto ask = [&](const std::string& extra) {
            return exchange(proxy_->port(),
                            "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
        };
        // Both paths use the same origin, so the count is taken relative to its value at the start
        // of the round.
        int before = origin_->requestCount();
        EXPECT_THAT(ask(""), HasSubstr("\r\n\r\n" + body));
        // The range is inclusive: bytes 2 to 5 are four characters, "2345", which is
        // body.substr(2, 4) in the responder.
        std::string part = ask("Range: bytes=2-5\r\n");
        EXPECT_THAT(part, StartsWith("HTTP/1.1 206 Partial Content\r\n"));
        EXPECT_THAT(part, HasSubstr("\r\n\r\n2345"));
        // The whole body and the part each cost one request, even for /fresh, whose unexpired copy
        // was in the cache by then.
        ASSERT_EQ(origin_->requestCount(), before + 2);
        EXPECT_THAT(origin_->requests().back(), Not(HasSubstr("If-Modified-Since")));
    }
    // The stored copies are untouched by the parts.
    EXPECT_EQ(cacheFiles().size(), 2u);
    EXPECT_THAT(
        exchange(proxy_->port(), "GET " + origin_->url("/fresh") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
        HasSubstr("\r\n\r\n" + body));
    // Two requests for each of the two paths. The last /fresh came from the cache with its full
    // body.
    EXPECT_EQ(origin_->requestCount(), 4);
}

TEST_F(CacheE2e, InterimHeadIsRelayedButNotStored) {
    startOrigin(StandInOrigin::fixed("HTTP/1.1 100 Continue\r\n\r\n" + stored()));
    EXPECT_EQ(get(), "HTTP/1.1 100 Continue\r\n\r\n" + stored());
    ASSERT_EQ(cacheFiles().size(), 1u);
    // The file begins with the 200 right after the stamps. The interim head reached the first
    // client only, so the second answer below comes without it.
    EXPECT_EQ(readFile(cacheFiles()[0]), url() + "\n019941106084937,420371231235959\n" + stored());
    EXPECT_EQ(get(), stored());
    EXPECT_EQ(origin_->requestCount(), 1);
    EXPECT_THAT(proxy_->errorLog(), Not(HasSubstr("bad header")));
}

// Files left by earlier versions are served only when the rules allow it.
TEST_F(CacheE2e, OlderFilesAreServedOnlyWhenTheyFit) {
    const std::string base = kLastModified + kFuture;
    const struct {
        const char* name;
        std::string planted;  // the stored response
        bool served;
    } cases[] = {
        {"ordinary", httpResponse("old copy", "HTTP/1.1 200 OK", base), true},
        {"stored cookie", httpResponse("old copy", "HTTP/1.1 200 OK", base + "Set-Cookie: session=bob\r\n"), false},
        {"varies by cookie", httpResponse("old copy", "HTTP/1.1 200 OK", base + "Vary: Cookie\r\n"), false},
        {"gzip copy for everybody",
         httpResponse("old copy", "HTTP/1.1 200 OK", base + "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n"),
         false},
        {"plain copy that varies", httpResponse("old copy", "HTTP/1.1 200 OK", base + "Vary: Accept-Encoding\r\n"),
         true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Let the proxy store its own copy first: that gives the right file name and directory,
        // and the test need not know how they are made from the URL.
        startWith({});
        EXPECT_EQ(get(), stored());
        ASSERT_EQ(cacheFiles().size(), 1u);
        std::string file = cacheFiles()[0];
        // URL and stamps stay as the proxy wrote them, so the planted response alone decides
        // whether the file is served.
        writeFile(file, url() + "\n019941106084937,420371231235959\n" + row.planted);

        EXPECT_EQ(get(), row.served ? row.planted : stored());
        EXPECT_EQ(origin_->requestCount(), row.served ? 1 : 2);
        // Replaced by the origin's answer when it did not fit.
        EXPECT_EQ(readFile(file),
                  url() + "\n019941106084937,420371231235959\n" + (row.served ? row.planted : stored()));
    }
}

TEST_F(CacheE2e, CookieOnANotModifiedStaysWithItsClient) {
    startOrigin([](const std::string& request) {
        // The 304 brings a cookie that the first answer did not have, so any trace of it later
        // must come from the revalidation.
        if (request.find("If-Modified-Since:") != std::string::npos)
            return OriginReply{"HTTP/1.1 304 Not Modified\r\nSet-Cookie: session=bob\r\n\r\n"};
        return OriginReply{httpResponse(kBody, "HTTP/1.1 200 OK", kLastModified)};
    });
    const std::string page = httpResponse(kBody, "HTTP/1.1 200 OK", kLastModified);
    EXPECT_EQ(get(), page);
    ASSERT_EQ(cacheFiles().size(), 1u);
    const std::string file = readFile(cacheFiles()[0]);
    // page has no Set-Cookie and is compared whole, so the cookie must not turn up in an answer
    // made from the stored copy, neither on this revalidation nor on the next.
    EXPECT_EQ(get(), page);
    EXPECT_EQ(get(), page);
    EXPECT_EQ(origin_->requestCount(), 3);
    EXPECT_EQ(readFile(cacheFiles()[0]), file);
}

TEST_F(CacheE2e, ConnectWithCredentialsIsATunnelAndNothingIsStored) {
    startWith({});
    // The GET is sent together with the CONNECT and goes through the tunnel. Its answer has
    // Last-Modified and a far Expires, so the same GET sent to the proxy itself would have left a
    // file.
    std::string answer =
        exchange(proxy_->port(), "CONNECT " + origin_->address() + ":" + std::to_string(origin_->port()) +
                                     " HTTP/1.1\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n"
                                     "GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 Connection established\r\n\r\n"));
    EXPECT_THAT(answer, HasSubstr(kBody));
    EXPECT_TRUE(cacheFiles().empty());
    EXPECT_TRUE(proxy_->running());
}

TEST_F(CacheE2e, ChunkedAnswerIsStoredAndServedWhole) {
    // Two chunks of 5 and 6 bytes and the closing one of size 0. The hit must equal this text
    // exactly, so the copy keeps its chunk framing.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kLastModified + kFuture +
                                "\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    startOrigin(StandInOrigin::fixed(chunked));
    EXPECT_EQ(get(), chunked);
    ASSERT_EQ(cacheFiles().size(), 1u);
    EXPECT_EQ(get(), chunked);
    EXPECT_EQ(origin_->requestCount(), 1);
}

TEST_F(CacheE2e, BodyWithoutAWholeAnnouncedLengthLeavesNoFile) {
    // The bodies are storable by their headers and differ only in length: 5 bytes of 50, 16 of 5,
    // chunks without the closing 0, no length at all, and a length of 0. The answers are not
    // compared, just the requests and the files.
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"body shorter than announced",
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n" + kLastModified + kFuture + "\r\nshort"},
        {"body longer than announced",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kLastModified + kFuture + "\r\nlonger than five"},
        {"chunks cut before the last one",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kLastModified + kFuture + "\r\n5\r\nhello\r\n"},
        {"no length, ends when the origin closes", "HTTP/1.1 200 OK\r\n" + kLastModified + kFuture + "\r\nuntil close"},
        {"announced empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + kLastModified + kFuture + "\r\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        startOrigin(StandInOrigin::fixed(row.reply));
        get();
        get();
        EXPECT_EQ(origin_->requestCount(), 2);
        EXPECT_TRUE(cacheFiles().empty());
    }
}

TEST_F(CacheE2e, UrlTakesTheFirstFreeSlotOfItsChecksum) {
    // Slots are rewritten by hand here: without copies in memory (which
    // would be served until they expire) the files alone decide.
    startWith({}, "<?php\n$config = array(\n    'memoryCacheMegs' => '0',\n);\n?>\n");
    EXPECT_EQ(get(), stored());
    ASSERT_EQ(cacheFiles().size(), 1u);
    const std::string ownFile = cacheFiles()[0];
    const std::string own = readFile(ownFile);
    // The last character of the file name is a hex digit that numbers the slot, so replacing it
    // gives the 16 names of one checksum.
    auto slot = [&](int n) { return ownFile.substr(0, ownFile.size() - 1) + "0123456789abcdef"[n]; };
    ASSERT_EQ(ownFile, slot(0));
    // The same checksum with other URLs on line 1.
    auto plantOther = [&](int n) {
        // Everything from the first newline on is taken from the proxy's own file. Stamps and
        // response stay valid, and the URL alone marks the file as another's.
        writeFile(slot(n), "http://other.test/" + std::to_string(n) + own.substr(own.find('\n')));
    };

    // Slots 0 and 2 are taken and 1 is free, so the page must go into the gap. The next get() must
    // then find it there, past the foreign file in slot 0, without a third request.
    plantOther(0);
    plantOther(2);
    EXPECT_EQ(get(), stored());
    EXPECT_EQ(origin_->requestCount(), 2);
    EXPECT_EQ(readFile(slot(1)), own);
    EXPECT_EQ(get(), stored());
    EXPECT_EQ(origin_->requestCount(), 2);

    // All sixteen slots taken: fetched every time, nothing overwritten.
    for (int n = 0; n < 16; n++) plantOther(n);
    EXPECT_EQ(get(), stored());
    EXPECT_EQ(get(), stored());
    EXPECT_EQ(origin_->requestCount(), 4);
    const std::string collision = "whoops, too many collisions, cannot get cache filename: " + url() + " -> ";
    std::string err = proxy_->serverStderr();
    // One line or more for each of the two fetches that found no slot.
    EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_THAT(err, HasSubstr(collision)) << err;
    // Each file must still begin with the URL planted there, newline included, so that 1 is not
    // taken for 10.
    for (int n = 0; n < 16; n++)
        EXPECT_THAT(readFile(slot(n)), StartsWith("http://other.test/" + std::to_string(n) + "\n"));
}

TEST_F(CacheE2e, DamagedFileIsRefetchedAndNeverServed) {
    const struct {
        const char* name;
        // Takes the whole text of the file and returns the damaged one. The first three spoil the
        // stamp line and the last two the response, which shows in the message logged.
        std::function<std::string(const std::string&)> damage;
        std::string logged;
    } cases[] = {
        {"truncated header", [](const std::string& f) { return f.substr(0, f.find('\n') + 5); }, "bad cache header: "},
        {"no comma",
         [](const std::string& f) {
             std::string g = f;
             // The URL holds no comma, so the first one in the file is the one between the two
             // stamps.
             g.erase(g.find(','), 1);
             return g;
         },
         "bad cache header: "},
        {"garbage stamp",
         [](const std::string& f) {
             std::string g = f;
             // The 15 characters replace the first stamp exactly, so the comma and the second
             // stamp stay in place and only the digits are wrong.
             g.replace(f.find('\n') + 1, 15, "xx4111x06084937");
             return g;
         },
         "bad cache header: "},
        {"shorter than its head", [](const std::string& f) { return f.substr(0, f.find("Content-Length")); },
         "bad header: "},
        {"body cut short", [](const std::string& f) { return f.substr(0, f.size() - 3); }, "bad header: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        startWith({});
        // Must come before the request that reads the damaged file, as that one causes the line.
        proxy_->expectLog(row.logged);
        EXPECT_EQ(get(), stored());
        ASSERT_EQ(cacheFiles().size(), 1u);
        std::string file = cacheFiles()[0];
        writeFile(file, row.damage(readFile(file)));

        EXPECT_EQ(get(), stored());
        // The second request shows that the page was fetched again and not put together from the
        // damaged file.
        EXPECT_EQ(origin_->requestCount(), 2);
        EXPECT_THAT(proxy_->errorLog(), HasSubstr(row.logged));
        EXPECT_TRUE(proxy_->running());
    }
}

// No fixture here: the cache tree has to be laid out before the daemon starts, and startOrigin()
// constructs and starts it in one go.
TEST(CacheCleanerE2e, IdleCleanerKeepsTheTreeWithinItsLimit) {
    const struct {
        const char* megs;
        // Four files of 400000 bytes make 1600000. Without 4a0, the oldest, there are 1200000,
        // still over the limit; without 0a5 there are 800000, which fits. The names stand in the
        // order of files below, the order in which left() collects them.
        std::vector<std::string> survivors;
    } cases[] = {
        // 1.6 MB against 1 MB: the least recently read go first.
        {"1", {"data/13/ba/03/4a1", "data/ff/00/00/000"}},
        {"0", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.megs);
        ProxyServer proxy(std::string("<?php\n$config = array(\n    'maxCacheMegs' => '") + row.megs + "',\n);\n?>\n");
        const time_t now = time(nullptr);
        const std::vector<std::pair<std::string, time_t>> files = {
            {"data/13/ba/03/4a0", now - 3000},
            {"data/13/ba/03/4a1", now},
            {"data/00/0a/01/0a5", now - 2000},
            {"data/ff/00/00/000", now - 1000},
        };
        for (const auto& [name, accessTime] : files) {
            std::string path = proxy.cacheDir() + "/" + name;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            writeFile(path, std::string(400000, 'x'));
            // The first entry is the access time, the second the modification time. Both are set,
            // since writing the file has just stamped it with the present.
            struct timespec times[2] = {{accessTime, 0}, {accessTime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

        auto left = [&] {
            std::vector<std::string> names;
            for (const auto& [name, accessTime] : files)
                if (fileExists(proxy.cacheDir() + "/" + name)) names.push_back(name);
            return names;
        };
        // The first pass starts at the first idle moment of the event loop.
        EXPECT_TRUE(waitFor(
            [&] {
                // Called at each look, so that the cleaner gets its idle moments while the test
                // waits.
                proxy.idleMoment();
                return left().size() == row.survivors.size();
            },
            30s));
        // The wait looks at the number of files alone; this checks that the right ones are left.
        EXPECT_EQ(left(), row.survivors);
        EXPECT_EQ(proxy.stop(), 0);
    }
}

// Bytes of cache files under data/.
int64_t treeBytes(const std::string& dir) {
    // A directory that is missing counts as 0 bytes. The error codes are there because the cleaner
    // may delete files while the tree is being walked.
    int64_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error))
        if (entry.is_regular_file(error)) total += static_cast<int64_t>(entry.file_size(error));
    return total;
}

// Between the daily passes the limit holds: once the bytes written could
// have passed it, or once it is read lower, a pass follows at the next idle
// moment.
TEST(CacheCleanerE2e, LimitHoldsBetweenDailyPasses) {
    const struct {
        const char* name;
        int startMegs;
        int lowerTo;  // 0: the setting stays
    } cases[] = {
        {"bytes written pass the limit", 1, 0},
        {"limit lowered", 100, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto config = [](int megs) { return "<?php $c = array('maxCacheMegs' => '" + std::to_string(megs) + "'); ?>"; };
        // Bodies of 900000 bytes: one fits under a limit of 1 MB, two do not.
        StandInOrigin origin(
            StandInOrigin::fixed(httpResponse(std::string(900000, 'b'), "HTTP/1.1 200 OK", kLastModified + kFuture)));
        ProxyServer proxy(config(row.startMegs));
        // A sparse file past the limit, read long ago: its removal shows that
        // the pass at start is over.
        std::string junk = proxy.cacheDir() + "/data/00/00/00/000";
        std::filesystem::create_directories(std::filesystem::path(junk).parent_path());
        writeFile(junk, "");
        // One megabyte more than the limit at start: 2000000 bytes for a limit of 1, 101000000 for
        // 100. truncate sets the length without writing the data.
        ASSERT_EQ(truncate(junk.c_str(), static_cast<off_t>(row.startMegs + 1) * 1000000), 0);
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, junk.c_str(), old, 0), 0);
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        // Without this wait the pass at start might do the cleaning expected further down, and the
        // test would show nothing about the passes between.
        ASSERT_TRUE(waitFor(
            [&] {
                proxy.idleMoment();
                return !fileExists(junk);
            },
            30s));

        for (const char* path : {"/one", "/two", "/three"}) {
            std::string answer = exchange(proxy.port(), "GET " + origin.url(path) + " HTTP/1.0\r\n\r\n");
            ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << path;
        }
        std::string data = proxy.cacheDir() + "/data";
        // Two bodies come to about 1800000 bytes, so passing 2000000 takes the third as well. The
        // tree is then well over 1 MB in both rows.
        ASSERT_TRUE(waitFor([&] { return treeBytes(data) > 2000000; }, 10s)) << treeBytes(data);
        if (row.lowerTo) {
            struct stat before {};
            std::string path = proxy.cacheDir() + "/config.php";
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            proxy.writeConfig(config(row.lowerTo));
            // Two seconds past both the old time and the present, so the file's time differs from
            // the old one even if it was rewritten within the same second.
            time_t later = std::max(before.st_mtime, time(nullptr)) + 2;
            struct timespec times[2] = {{later, 0}, {later, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        // A second at each look: config.php is looked at every five.
        EXPECT_TRUE(waitFor(
            [&] {
                proxy.advanceClock(1s);
                // Less than 1000000 bytes means that one body at most is left of the three.
                return treeBytes(data) < 1000000;
            },
            30s))
            << treeBytes(data);
        // Keeps the test from passing on a tree that was simply emptied: a body of 900000 bytes is
        // within the limit and must stay.
        EXPECT_GT(treeBytes(data), 0) << "the limit keeps one body";
        EXPECT_EQ(proxy.stop(), 0);
    }
}

}  // namespace
}  // namespace e2e
