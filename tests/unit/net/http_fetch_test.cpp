#include "net/http_fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/server_state.h"
#include "tls/tls_context.h"
#include "unit/net/logged_lines.h"
#include "unit/net/stand_in_server.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

namespace {

class HttpFetchTest : public testing::Test {
protected:
    ServerState server{};
    HttpFetch fetch{};

    void SetUp() override {
        // The temporary file has no name to clean up and disappears when it is closed.
        server.errorLog = tmpfile();
        ASSERT_NE(server.errorLog, nullptr);
    }
    void TearDown() override {
        // Runs even when the test has already closed the fetch, so both calls must cope with being
        // repeated. They come before the context is freed because the fetch may still hold a TLS
        // layer made from it.
        closeHttpConnection(&fetch);
        closeHttpFetch(&fetch);
        fclose(server.errorLog);
        if (server.tlsContext != nullptr) {
            SSL_CTX_free(server.tlsContext);
        }
    }

    std::string logged() { return loggedLines(server.errorLog); }

    // The body is the range from start up to, but not including, end; start has been moved past
    // the head. Taking it by length keeps any zero bytes.
    std::string body() const {
        return std::string(fetch.response.data + fetch.response.start, fetch.response.end - fetch.response.start);
    }

    static std::string urlFor(const char* scheme, uint16_t port, const char* rest) {
        return std::string(scheme) + "://127.0.0.2:" + std::to_string(port) + rest;
    }
};

struct ReplyCase {
    const char* name;
    std::string reply;
    int result;
    std::string body;  // when result is 1
    std::string log;
};

// The head ends at the first two newlines with nothing but \r between them, so in the "lf lf" case
// the later \r\n\r\n belongs to the body. A reply without an empty line still succeeds, with an
// empty body. The log repeats the status line from the code onwards with its own \r, which is why
// those lines end in \r\n and the ones without a status in \n.
TEST_F(HttpFetchTest, JudgesTheAnswer) {
    // Large enough that the response buffer has to grow over several reads.
    const std::string big(10000, 'b');
    const ReplyCase cases[] = {
        {"crlf head", "HTTP/1.0 200 OK\r\nA: b\r\n\r\nthe body", 1, "the body", ""},
        {"lf lf head end", "HTTP/1.1 200 OK\nA: b\n\nrest\r\n\r\nmore", 1, "rest\r\n\r\nmore", ""},
        {"cr between the newlines", "HTTP/1.0 200 OK\n\r\r\nbody", 1, "body", ""},
        {"no empty line", "HTTP/1.0 200 OK\r\nA: b\r\n", 1, "", ""},
        {"body over several reads", "HTTP/1.0 200 OK\r\n\r\n" + big, 1, big, ""},
        {"404", "HTTP/1.0 404 Not Found\r\nA: b\r\n\r\nnope", 0, "", "bad return from url:404 Not Found\r\n"},
        {"status 2000 is not 200", "HTTP/1.0 2000 Odd\r\n\r\n", 0, "", "bad return from url:2000 Odd\r\n"},
        {"no status", "garbage", 0, "", "bad return from url:\n"},
        {"nothing at all", "", 0, "", "bad return from url:\n"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ftruncate(fileno(server.errorLog), 0);
        // Truncating does not move the file position. Without the rewind the next message would be
        // written at the old offset, with zero bytes in front of it.
        rewind(server.errorLog);
        standin::OneShotServer origin(c.reply);
        std::string url = urlFor("http", origin.port(), "/x/list?y=1");
        ASSERT_EQ(startHttpGet(&fetch, server, url.c_str()), 1);
        EXPECT_EQ(completeHttpGet(&fetch), c.result);
        if (c.result == 1) {
            EXPECT_EQ(body(), c.body);
        }
        EXPECT_EQ(logged(), c.log);
        EXPECT_EQ(origin.request(), "GET /x/list?y=1 HTTP/1.0\r\nHost: 127.0.0.2:" + std::to_string(origin.port()) +
                                        "\r\nConnection: close\r\n\r\n");
        closeHttpConnection(&fetch);
        closeHttpFetch(&fetch);
        // The fields are reset and not just released, since the next round starts again with the
        // same structure.
        EXPECT_EQ(fetch.fd, -1);
        EXPECT_EQ(fetch.response.data, nullptr);
    }
}

TEST_F(HttpFetchTest, RequestLineWithoutQueryOrPath) {
    struct {
        const char* rest;
        const char* line;
    } cases[] = {
        {"/plain", "GET /plain HTTP/1.0\r\n"},
        {"", "GET / HTTP/1.0\r\n"},
    };
    for (const auto& c : cases) {
        standin::OneShotServer origin("HTTP/1.0 200 OK\r\n\r\n");
        std::string url = urlFor("http", origin.port(), c.rest);
        ASSERT_EQ(startHttpGet(&fetch, server, url.c_str()), 1);
        EXPECT_EQ(completeHttpGet(&fetch), 1);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(origin.request().rfind(c.line, 0), 0u) << origin.request();
        closeHttpFetch(&fetch);
    }
}

TEST_F(HttpFetchTest, SendsAndReceivesStepByStep) {
    standin::OneShotServer origin("HTTP/1.0 200 OK\r\n\r\nok");
    std::string url = urlFor("http", origin.port(), "/p");
    ASSERT_EQ(startHttpGet(&fetch, server, url.c_str()), 1);
    int total = fetch.request.end;
    EXPECT_EQ(sendHttpRequest(&fetch), total);
    EXPECT_EQ(sendHttpRequest(&fetch), 0) << "nothing left to send";
    int got = 0;
    int n;
    // An error would end this loop as well, so the check below makes sure it was the end of the
    // stream.
    while ((n = receiveHttpResponse(&fetch)) > 0) {
        got += n;
    }
    EXPECT_EQ(n, 0) << "end of stream";
    // The status line has 15 characters, the two line ends 4 and the body 2, which makes 21.
    EXPECT_EQ(got, 21);
    // A zero byte stands behind the received data without being counted in end, so the buffer can
    // be searched as a C string.
    EXPECT_EQ(fetch.response.data[fetch.response.end], '\0');
}

TEST_F(HttpFetchTest, FailuresAreLoggedAndCloseSafely) {
    // A port where nothing listens: bind one, then let it go.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the system picks a free one, and getsockname tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);
    std::string closedPort = urlFor("http", ntohs(addr.sin_port), "/");

    // One failure for each stage of the start: taking the URL apart, looking up the name, and
    // connecting. The .invalid domain is reserved and never resolves.
    struct {
        std::string url;
        std::string log;
    } cases[] = {
        {"no-colon-here", "bad url: no-colon-here\n"},
        {"http://nohost.invalid/", "problem getting dns name for home base:nohost.invalid\n"},
        {closedPort, "problem connecting to url, http,  127.0.0.2\n"},
    };
    for (const auto& c : cases) {
        ftruncate(fileno(server.errorLog), 0);
        rewind(server.errorLog);
        EXPECT_EQ(startHttpGet(&fetch, server, c.url.c_str()), 0) << c.url;
        EXPECT_EQ(logged(), c.log);
        // Closing must also work after a start that stopped halfway, whatever had been set up by
        // then.
        closeHttpConnection(&fetch);
        closeHttpFetch(&fetch);
        EXPECT_EQ(fetch.fd, -1);
    }
}

// The home base over https: its certificate must chain to the trust store
// and name the host; the test's own authority stands in for the store.
class HttpsFetchTest : public HttpFetchTest {
protected:
    EVP_PKEY* caKey = nullptr;
    X509* ca = nullptr;
    // One key serves all the server certificates; they differ only in the names they carry and in
    // who signed them.
    EVP_PKEY* serverKey = nullptr;
    std::unique_ptr<unit_support::TempDir> caDir;
    std::string caFile;
    std::string savedCertFile;
    // Tells a variable that was not set from one that was set to an empty value, so that TearDown
    // can restore either.
    bool hadCertFile = false;

    void SetUp() override {
        HttpFetchTest::SetUp();
        server.tlsContext = createTlsContext(server);
        ASSERT_NE(server.tlsContext, nullptr);
        caKey = standin::makeKey();
        ca = standin::makeCert(caKey, "Test Authority", nullptr, true, nullptr, nullptr);
        serverKey = standin::makeKey();
        caDir = std::make_unique<unit_support::TempDir>("fetch-ca");
        ASSERT_FALSE(caDir->path().empty());
        caFile = caDir->path() + "/ca.pem";
        ASSERT_TRUE(standin::writePem(ca, caFile));
        if (const char* old = getenv("SSL_CERT_FILE")) {
            hadCertFile = true;
            savedCertFile = old;
        }
        // The variable belongs to the whole process, hence the restore in TearDown. It is set
        // after the TLS context was created, so the accepted certificate below depends on the
        // trust store being read later than that.
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    }
    void TearDown() override {
        if (hadCertFile) {
            setenv("SSL_CERT_FILE", savedCertFile.c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        caDir.reset();
        X509_free(ca);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(serverKey);
        HttpFetchTest::TearDown();
    }

    // A server context presenting cert (taken over).
    SSL_CTX* serverContext(X509* cert) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, cert);
        SSL_CTX_use_PrivateKey(context, serverKey);
        // The context holds its own reference to the certificate, so the caller's is given up
        // here. The key stays with the fixture, which frees it in TearDown.
        X509_free(cert);
        return context;
    }
};

TEST_F(HttpsFetchTest, FetchesFromAVerifiedHost) {
    SSL_CTX* context = serverContext(standin::makeCert(serverKey, "home", "IP:127.0.0.2", false, ca, caKey));
    {
        // The inner block ends the server before the context it uses is freed.
        standin::OneShotServer origin("HTTP/1.0 200 OK\r\n\r\nsecret list", context);
        std::string url = urlFor("https", origin.port(), "/anon.php?port=1");
        ASSERT_EQ(startHttpGet(&fetch, server, url.c_str()), 1) << logged();
        EXPECT_NE(fetch.tls, nullptr);
        EXPECT_EQ(completeHttpGet(&fetch), 1);
        EXPECT_EQ(body(), "secret list");
        EXPECT_EQ(origin.request().rfind("GET /anon.php?port=1 HTTP/1.0\r\n", 0), 0u);
        closeHttpConnection(&fetch);
    }
    SSL_CTX_free(context);
    EXPECT_EQ(logged(), "");
}

TEST_F(HttpsFetchTest, RefusesACertificateThatDoesNotVerify) {
    struct {
        const char* name;
        X509* cert;
    } cases[] = {
        {"self-signed", standin::makeCert(serverKey, "home", "IP:127.0.0.2", false, nullptr, nullptr)},
        {"another host", standin::makeCert(serverKey, "home", "IP:127.0.0.3,DNS:home.example", false, ca, caKey)},
        {"no name at all", standin::makeCert(serverKey, "127.0.0.9", nullptr, false, ca, caKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ftruncate(fileno(server.errorLog), 0);
        rewind(server.errorLog);
        SSL_CTX* context = serverContext(c.cert);
        {
            standin::OneShotServer origin("HTTP/1.0 200 OK\r\n\r\nnever", context);
            std::string url = urlFor("https", origin.port(), "/");
            EXPECT_EQ(startHttpGet(&fetch, server, url.c_str()), 0);
            closeHttpConnection(&fetch);
            closeHttpFetch(&fetch);
            // The certificate is judged before the request goes out, so the path and query never
            // reach a host that failed the check.
            EXPECT_EQ(origin.request(), "") << "nothing was sent";
        }
        SSL_CTX_free(context);
        // A refused certificate is logged in the same words as a failed connect; only the scheme
        // differs.
        EXPECT_EQ(logged(), "problem connecting to url, https,  127.0.0.2\n");
    }
}

}  // namespace

}  // namespace marrowfen
