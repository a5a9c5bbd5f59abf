// Upstreams that need a handshake before they carry an exchange: a SOCKS 5
// upstream ("socks5://host:port") for requests, tunnels and SOCKS clients,
// and an HTTP upstream asked with CONNECT on behalf of a SOCKS client. The
// stand-in upstreams record the handshake byte for byte and, once they have
// confirmed it, serve the connection as the origin would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Everything until the peer closes.
std::string readToEnd(int fd, Millis timeout = 30s) {
    std::string got;
    readUpTo(fd, got, SIZE_MAX, timeout);
    return got;
}

const std::string kConfirmed = bytes({5, 0, 0, 1, 127, 0, 0, 3, 0x10, 0x00});
const std::string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

// What a stand-in upstream answers. SOCKS 5: `first` to the greeting, then
// `second` to the connect request; HTTP: `first` to the CONNECT. Each piece
// is one send, a little apart from the next, so that the proxy reads them
// apart. No piece at all: the upstream stays silent.
struct Answers {
    std::vector<std::string> first;
    std::vector<std::string> second;
};

enum class Kind { Socks5, Http };

class StandInUpstream {
public:
    StandInUpstream(Kind kind, Answers answers)
        : kind_(kind), answers_(std::move(answers)), server_([this](int fd) { serve(fd); }, 3) {}

    std::string argument() const {
        return (kind_ == Kind::Socks5 ? "socks5://" : "") + server_.address() + ":" + std::to_string(server_.port());
    }
    int port() const { return server_.port(); }
    int connectionCount() const { return server_.connectionCount(); }

    // The handshake bytes of each connection, in the order they came.
    std::vector<std::string> handshakes() {
        std::lock_guard<std::mutex> g(mutex_);
        return handshakes_;
    }
    // What came through each confirmed connection (the origin's requests).
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

private:
    static void sendPieces(int fd, const std::vector<std::string>& pieces) {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (i > 0) std::this_thread::sleep_for(30ms);
            sendAll(fd, pieces[i]);
        }
    }

    // Sends the pieces and answers them joined; silent, waits for the proxy
    // to give up and answers nothing.
    static std::string answer(int fd, const std::vector<std::string>& pieces) {
        if (pieces.empty()) {
            readToEnd(fd, 60s);
            return "";
        }
        sendPieces(fd, pieces);
        std::string joined;
        for (const std::string& piece : pieces) joined += piece;
        return joined;
    }

    void record(const std::string& handshake) {
        std::lock_guard<std::mutex> g(mutex_);
        handshakes_.push_back(handshake);
    }

    // SOCKS 5: the greeting and the connect request, read by their layout.
    bool socks5Handshake(int fd) {
        std::string greeting = readBytes(fd, 2);
        if (greeting.size() == 2) greeting += readBytes(fd, static_cast<unsigned char>(greeting[1]));
        record(greeting);
        if (answer(fd, answers_.first) != bytes({5, 0})) return false;
        std::string request = readBytes(fd, 4);
        if (request.size() == 4) {
            size_t rest = request[3] == 1 ? 4 : request[3] == 4 ? 16 : 0;
            if (request[3] == 3) {
                std::string k = readBytes(fd, 1);
                request += k;
                rest = k.empty() ? 0 : static_cast<unsigned char>(k[0]);
            }
            request += readBytes(fd, rest + 2);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            handshakes_.back() += request;
        }
        std::string reply = answer(fd, answers_.second);
        return reply.size() > 1 && reply[1] == 0;
    }

    bool httpHandshake(int fd, std::string& pending) {
        std::string head;
        readMessage(fd, pending, head);
        record(head);
        return answer(fd, answers_.first).starts_with("HTTP/1.1 200");
    }

    void serve(int fd) {
        std::string pending;
        bool confirmed = kind_ == Kind::Socks5 ? socks5Handshake(fd) : httpHandshake(fd, pending);
        if (!confirmed) return;
        // The origin: each request is answered with its own request line; an
        // HTTP/1.0 one ends the connection.
        for (std::string request; readMessage(fd, pending, request);) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                requests_.push_back(request);
            }
            std::string line = request.substr(0, request.find('\r'));
            sendAll(fd, httpResponse("origin saw: " + line));
            if (line.ends_with("HTTP/1.0")) return;
        }
    }

    Kind kind_;
    Answers answers_;
    std::mutex mutex_;
    std::vector<std::string> handshakes_;
    std::vector<std::string> requests_;
    StandInOrigin server_;  // last: its threads end before the rest goes
};

std::string config(const std::string& argument, const std::string& extra = "") {
    return "<?php $config = array('port' => '8080', " + extra +
           "'access' => array(array(array('Port', 'is', '1-65534'), 'Other Proxy', '" + argument + "'))); ?>";
}

std::string nameRequest(const std::string& name, int port) {
    return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + port16(port);
}

const std::string kGreeting = bytes({5, 1, 0});

TEST(Socks5Upstream, RequestsAndTunnelsGoThroughItsHandshake) {
    StandInUpstream upstream(
        Kind::Socks5, {{bytes({5}), bytes({0})}, {bytes({5, 0}), bytes({0, 1, 127, 0}), bytes({0, 3, 0x10, 0})}});
    ProxyServer proxy(config(upstream.argument()));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    CommandResult check = proxy.runBinary({"-testConfig"});
    EXPECT_THAT(check.out, Not(HasSubstr("Other Proxy"))) << check.out;

    struct Case {
        const char* name;
        std::string send;
        std::string connectRequest;
        std::string reply;    // what the client gets first
        std::string request;  // what reaches the origin
    } cases[] = {
        // The name goes to the upstream, which looks it up.
        {"request for a name", "GET http://origin.invalid:8081/a?b=c HTTP/1.0\r\n\r\n",
         nameRequest("origin.invalid", 8081), "HTTP/1.1 200 OK\r\n", "GET /a?b=c HTTP/1.0\r\n"},
        {"request for an address", "GET http://192.0.2.7/x HTTP/1.0\r\n\r\n", bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 80}),
         "HTTP/1.1 200 OK\r\n", "GET /x HTTP/1.0\r\n"},
        // What the client sends before the confirmation waits for it.
        {"tunnel", "CONNECT origin.invalid:443 HTTP/1.1\r\n\r\nGET /inside HTTP/1.0\r\n\r\n",
         nameRequest("origin.invalid", 443), kEstablished + "HTTP/1.1 200 OK\r\n", "GET /inside HTTP/1.0\r\n"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = exchange(proxy.port(), c.send);
        EXPECT_THAT(reply, StartsWith(c.reply));
        std::string requestLine = c.request.substr(0, c.request.size() - 2);
        EXPECT_THAT(reply, HasSubstr("origin saw: " + requestLine));
        ASSERT_EQ(upstream.handshakes().size(), ++n);
        EXPECT_EQ(upstream.handshakes().back(), kGreeting + c.connectRequest);
        ASSERT_EQ(upstream.requests().size(), n);
        EXPECT_THAT(upstream.requests().back(), StartsWith(c.request));
        EXPECT_THAT(upstream.requests().back(), Not(HasSubstr("Proxy-")));
    }
    std::string destination = "\tupstream:" + upstream.argument().substr(9) + "\t";
    EXPECT_TRUE(waitFor([&] {
        std::istringstream lines(proxy.accessLog());
        size_t found = 0;
        for (std::string line; std::getline(lines, line);) found += line.find(destination) != std::string::npos;
        return found == n;
    })) << proxy.accessLog();
}

// A kept client connection reuses the upstream's connection only for the
// origin that connection leads to.
TEST(Socks5Upstream, AKeptConnectionIsReusedOnlyForItsOrigin) {
    StandInUpstream upstream(Kind::Socks5, {{bytes({5, 0})}, {kConfirmed}});
    ProxyServer proxy(config(upstream.argument()));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    std::string pending;
    for (const char* url : {"http://one.invalid/1", "http://one.invalid/2", "http://two.invalid/3"}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(sendAll(fd, std::string("GET ") + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string response;
        ASSERT_TRUE(readMessage(fd, pending, response));
        EXPECT_THAT(response, HasSubstr("origin saw: GET /" + std::string(1, url[strlen(url) - 1])));
    }
    close(fd);
    EXPECT_EQ(upstream.handshakes(), (std::vector<std::string>{kGreeting + nameRequest("one.invalid", 80),
                                                               kGreeting + nameRequest("two.invalid", 80)}));
}

// Whatever goes wrong in the handshake, the client gets what a failed direct
// connect gets: the connect page (502 for a tunnel) and never a
// confirmation; a silent upstream times out (504 for a tunnel).
TEST(Socks5Upstream, FailuresGetTheAnswersOfAFailedConnect) {
    struct Case {
        const char* name;
        Answers answers;
        const char* logged;
    } cases[] = {
        {"refused", {{bytes({5, 0})}, {bytes({5, 5, 0, 1}), bytes({0, 0, 0, 0, 0, 0})}}, "connection refused"},
        {"not allowed", {{bytes({5, 0})}, {bytes({5, 2, 0, 3, 4}) + "gate" + port16(1)}}, "not allowed"},
        {"no acceptable method", {{bytes({5, 0xff})}, {}}, "authentication"},
        {"not a SOCKS 5 server", {{"HTTP/1.0 400 Bad\r\n\r\n"}, {}}, "not a SOCKS 5 server"},
        {"reply of another version", {{bytes({5, 0})}, {bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}, "not a SOCKS 5 reply"},
        {"closes before its reply", {{bytes({5, 0})}, {""}}, "closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInUpstream upstream(Kind::Socks5, c.answers);
        ProxyServer proxy(config(upstream.argument()));
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        bool closed = false;
        std::string tunnel = exchange(proxy.port(), "CONNECT origin.invalid:443 HTTP/1.1\r\n\r\n", 30s, "", &closed);
        EXPECT_THAT(tunnel, StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
        EXPECT_THAT(tunnel, Not(HasSubstr("Connection established")));
        EXPECT_TRUE(closed);
        std::string page = exchange(proxy.port(), "GET http://origin.invalid/p HTTP/1.0\r\n\r\n");
        EXPECT_THAT(page, StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
        EXPECT_THAT(page, HasSubstr("Could not connect"));
        EXPECT_TRUE(proxy.waitForLog("did not connect to origin.invalid:443: ")) << proxy.errorLog();
        EXPECT_TRUE(proxy.waitForLog(c.logged)) << proxy.errorLog();
        EXPECT_EQ(upstream.requests().size(), 0u);
    }
}

TEST(Socks5Upstream, AnUnreachableUpstreamGetsTheConnectPage) {
    ProxyServer proxy(config("socks5://127.0.0.3:" + std::to_string(freePort())));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_THAT(exchange(proxy.port(), "CONNECT origin.invalid:443 HTTP/1.1\r\n\r\n"),
                StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
    std::string page = exchange(proxy.port(), "GET http://origin.invalid/p HTTP/1.0\r\n\r\n");
    EXPECT_THAT(page, StartsWith("HTTP/1.0 502 Bad Gateway\r\n"));
    EXPECT_THAT(page, HasSubstr("Could not connect"));

    // An upstream's name that nothing resolves: the page names that name,
    // the one that was looked up, not the origin's.
    ProxyServer unnamed(config("socks5://nowhere.invalid:1080"));
    ASSERT_TRUE(unnamed.start()) << unnamed.serverStderr();
    page = exchange(unnamed.port(), "GET http://origin.invalid/p HTTP/1.0\r\n\r\n");
    EXPECT_THAT(page, HasSubstr("Could not find: nowhere.invalid<br />"));
}

// SOCKS clients whose target an "Other Proxy" rule sends to an upstream.
struct SocksClient {
    const char* name;
    std::string request;   // greeting included, target origin.test:4321 or 192.0.2.9:4321
    std::string success;   // the replies up to the success reply
    size_t failureLength;  // bytes of the replies up to the failure reply
    std::string failure;   // the failure reply's bytes at its end
};

const SocksClient kClients[] = {
    {"version 5, name", kGreeting + nameRequest("origin.test", 4321), bytes({5, 0, 5, 0, 0, 1}), 12,
     bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
    {"version 4", bytes({4, 1}) + port16(4321) + bytes({192, 0, 2, 9}) + std::string("me\0", 3), bytes({0, 90}), 8,
     bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
    {"version 4a", bytes({4, 1}) + port16(4321) + bytes({0, 0, 0, 1}) + std::string("\0origin.test\0", 13),
     bytes({0, 90}), 8, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
};

std::string targetOf(const SocksClient& client) {
    return std::string(client.name) == "version 4" ? "192.0.2.9:4321" : "origin.test:4321";
}

std::string socks5ConnectTo(const std::string& target) {
    size_t colon = target.find(':');
    std::string host = target.substr(0, colon);
    if (host == "192.0.2.9") return bytes({5, 1, 0, 1, 192, 0, 2, 9}) + port16(4321);
    return nameRequest(host, 4321);
}

TEST(SocksClientsThroughUpstreams, ConnectThroughEitherKind) {
    StandInUpstream socks5(Kind::Socks5, {{bytes({5, 0})}, {bytes({5, 0, 0}), bytes({1, 127, 0, 0, 3, 0x10, 0})}});
    StandInUpstream http(Kind::Http, {{"HTTP/1.1 200 Connection established\r\n", "Via: stand-in\r\n\r\n"}, {}});
    for (StandInUpstream* upstream : {&socks5, &http}) {
        SCOPED_TRACE(upstream->argument());
        ProxyServer proxy(config(upstream->argument()));
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        size_t n = 0;
        for (const SocksClient& client : kClients) {
            SCOPED_TRACE(client.name);
            int fd = connectTo(proxy.port());
            ASSERT_GE(fd, 0);
            // The first data rides with the request and waits for the confirmation.
            ASSERT_TRUE(sendAll(fd, client.request + "GET /s HTTP/1.0\r\n\r\n"));
            // The success reply, then its address and port.
            EXPECT_EQ(readBytes(fd, client.success.size()), client.success);
            EXPECT_EQ(readBytes(fd, 6).size(), 6u);
            EXPECT_THAT(readToEnd(fd), HasSubstr("origin saw: GET /s HTTP/1.0"));
            close(fd);
            ASSERT_EQ(upstream->handshakes().size(), ++n);
            std::string target = targetOf(client);
            std::string expected = upstream == &socks5
                                       ? kGreeting + socks5ConnectTo(target)
                                       : "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
            EXPECT_EQ(upstream->handshakes().back(), expected);
        }
        // A SOCKS 4 user id that ends in a later read is not relayed.
        int fd = connectTo(proxy.port());
        ASSERT_TRUE(sendAll(fd, bytes({4, 1}) + port16(4321) + bytes({192, 0, 2, 9}) + "us"));
        EXPECT_EQ(readBytes(fd, 8).substr(0, 2), bytes({0, 90}));
        ASSERT_TRUE(sendAll(fd, std::string("er\0", 3) + "GET /u HTTP/1.0\r\n\r\n"));
        EXPECT_THAT(readToEnd(fd), HasSubstr("origin saw: GET /u HTTP/1.0"));
        close(fd);
        EXPECT_THAT(upstream->requests().back(), StartsWith("GET /u HTTP/1.0\r\n"));
        EXPECT_TRUE(waitFor([&] { return proxy.accessLog().find("\tupstream:127.0.0.3:") != std::string::npos; }))
            << proxy.accessLog();
    }
}

TEST(SocksClientsThroughUpstreams, FailuresGiveTheClientsOwnFailureReply) {
    struct Case {
        const char* name;
        Kind kind;
        Answers answers;
    } cases[] = {
        {"SOCKS 5 upstream refuses", Kind::Socks5, {{bytes({5, 0})}, {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}},
        {"SOCKS 5 upstream closes", Kind::Socks5, {{bytes({5, 0})}, {""}}},
        {"HTTP upstream forbids", Kind::Http, {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, {}}},
        {"HTTP upstream answers garbage", Kind::Http, {{"SSH-2.0-nothing\r\n\r\n"}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInUpstream upstream(c.kind, c.answers);
        ProxyServer proxy(config(upstream.argument()));
        proxy.expectLog("upstream proxy 127.0.0.3:" + std::to_string(upstream.port()) + " did not connect to ");
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        for (const SocksClient& client : {kClients[0], kClients[1]}) {
            SCOPED_TRACE(client.name);
            int fd = connectTo(proxy.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, client.request));
            std::string replies = readToEnd(fd);
            EXPECT_EQ(replies.size(), client.failureLength);
            EXPECT_THAT(replies, testing::EndsWith(client.failure));
            close(fd);
        }
        EXPECT_EQ(upstream.requests().size(), 0u);
    }
}

// An upstream that never confirms times out as a silent origin does: the
// tunnel gets 504, the request the time-out page, a SOCKS client its own
// failure reply. All of them wait at once.
TEST(UpstreamHandshake, SilentUpstreamsTimeOut) {
    StandInUpstream socks5(Kind::Socks5, {{bytes({5, 0})}, {}});
    StandInUpstream http(Kind::Http, {{}, {}});
    ProxyServer proxy(
        "<?php $config = array('port' => '8080', 'timeOutSeconds' => '5', 'access' => array("
        "array(array('Port', 'is', '4321'), 'Other Proxy', '" +
        http.argument() +
        "'),"
        "array(array('Port', 'is', '1-65534'), 'Other Proxy', '" +
        socks5.argument() + "'))); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string tunnel, page, socksReplies[2];
    std::vector<std::thread> waiting;
    waiting.emplace_back([&] { tunnel = exchange(proxy.port(), "CONNECT origin.invalid:443 HTTP/1.1\r\n\r\n"); });
    waiting.emplace_back([&] { page = exchange(proxy.port(), "GET http://origin.invalid/slow HTTP/1.0\r\n\r\n"); });
    for (int i = 0; i < 2; i++)
        waiting.emplace_back([&, i] { socksReplies[i] = exchange(proxy.port(), kClients[i].request); });
    // All four wait for their upstreams' answers; then the limit passes.
    EXPECT_TRUE(waitFor([&] { return socks5.handshakes().size() == 2 && http.handshakes().size() == 2; }));
    proxy.advanceClock(6s);
    for (std::thread& t : waiting) t.join();
    EXPECT_THAT(tunnel, StartsWith("HTTP/1.0 504 Gateway Timeout\r\n"));
    EXPECT_THAT(page, HasSubstr("Timed out"));
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(kClients[i].name);
        EXPECT_EQ(socksReplies[i].size(), kClients[i].failureLength);
        EXPECT_THAT(socksReplies[i], testing::EndsWith(kClients[i].failure));
    }
    EXPECT_EQ(socks5.handshakes().size(), 2u);
    EXPECT_EQ(http.handshakes().size(), 2u);
}

}  // namespace
}  // namespace e2e
