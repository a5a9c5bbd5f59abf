// The relay over TLS and the SOCKS bind accept, on real descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/helpers.h"
#include "core/event_loop.h"
#include "relay_fixture.h"
#include "tls/tls_context.h"

namespace marrowfen {

namespace {

using namespace std::chrono_literals;

class TlsRelay : public RelayPair {
protected:
    // One context (and its freshly made key) serves the whole suite.
    static void SetUpTestSuite() {
        ServerState quiet{};
        context = createTlsContext(quiet);
    }
    static void TearDownTestSuite() { SSL_CTX_free(context); }

    void SetUp() override {
        RelayPair::SetUp();
        ASSERT_NE(nullptr, context);
        upstream->tls.reset(SSL_new(context));
        upstream->tlsBio = BIO_new_socket(upstream->fd, BIO_NOCLOSE);
        BIO_set_nbio(upstream->tlsBio, 1);
        SSL_set_bio(upstream->tls, upstream->tlsBio, upstream->tlsBio);
        SSL_set_connect_state(upstream->tls);
        // As the connect does: the handshake starts, and completes within
        // the first reads and writes.
        SSL_connect(upstream->tls);
        enterConnecting(upstream);
    }

    void TearDown() override {
        // A peer thread still waiting for the handshake is woken up.
        shutdown(origin, SHUT_RDWR);
        if (peer.joinable()) peer.join();
        RelayPair::TearDown();
    }

    // The far end accepts TLS on the origin socket and writes `bytes`.
    void peerWrites(const std::string& bytes) {
        peer = std::thread([this, bytes] {
            SSL* tls = SSL_new(context);
            SSL_set_fd(tls, origin);
            if (SSL_accept(tls) == 1) SSL_write(tls, bytes.data(), (int)bytes.size());
            SSL_shutdown(tls);
            SSL_free(tls);
        });
    }

    // The far end accepts TLS on the origin socket and reads `count` bytes
    // into *received; the caller joins.
    std::thread peerReads(size_t count, std::string* received) {
        return std::thread([this, count, received] {
            SSL* tls = SSL_new(context);
            SSL_set_fd(tls, origin);
            if (SSL_accept(tls) == 1) {
                char chunk[4096];
                int n;
                while (received->size() < count && (n = SSL_read(tls, chunk, sizeof chunk)) > 0)
                    received->append(chunk, (size_t)n);
            }
            SSL_free(tls);
        });
    }

    // Runs the read handler as the event loop would: when poll reports data,
    // or at once while the record says TLS holds decrypted bytes.
    int readUntil(const std::function<bool()>& done) {
        int answer = 1;
        for (int round = 0; round < 1000 && answer && !done(); round++) {
            if (!upstream->tls.readPending()) {
                pollfd entry{upstream->fd, POLLIN, 0};
                if (poll(&entry, 1, 30000) <= 0) break;
            }
            upstream->tls.setReadPending(false);
            answer = readHandler(upstream) != After::DestroyNow;
        }
        return answer;
    }

    static SSL_CTX* context;
    std::thread peer;
};

SSL_CTX* TlsRelay::context = nullptr;

TEST_F(TlsRelay, RecordLargerThanTheReadIsReadAgainWithoutWaiting) {
    std::string head = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(9000, 'f') + "\r\nContent-Length: 4\r\n\r\nbody";
    peerWrites(head);
    bool sawPending = false;
    int answer = readUntil([&] {
        // Only this condition sends the loop back to the record without a poll.
        sawPending = sawPending || upstream->tls.readPending();
        return !loggedExchanges().empty();
    });
    EXPECT_EQ(1, answer) << errorLogText();
    EXPECT_TRUE(sawPending);
    EXPECT_EQ(head.size(), unsent(client).size());
    EXPECT_TRUE(head == unsent(client));
}

TEST_F(TlsRelay, WritesGoThroughTheTlsLayer) {
    std::string received;
    std::thread reader = peerReads(6, &received);
    queueOutput(upstream, "GET /\n", 6);
    // The handshake blocks the first writes; nothing queued is lost meanwhile.
    for (int round = 0; round < 1000 && pendingOutput(upstream) > 0; round++) {
        short wanted = upstream->tls.writeBlocked() ? POLLIN : POLLOUT;
        pollfd entry{upstream->fd, wanted, 0};
        poll(&entry, 1, 5000);
        ASSERT_EQ(After::Keep, writeHandler(upstream));
        EXPECT_EQ(6, upstream->bytesOut + pendingOutput(upstream));
    }
    reader.join();
    EXPECT_EQ("GET /\n", received);
    EXPECT_EQ(6, upstream->bytesOut);
    // Nothing blocked is left: the client is read again.
    EXPECT_TRUE(wantsRead(client));
}

// While the peer's handshake answer is outstanding the socket is writable but
// the TLS layer can only read: the loop must wait for input, not spin on
// writability, and the request goes out once a read finished the handshake.
TEST_F(TlsRelay, APendingHandshakeWaitsForInputThenTheRequestGoesOut) {
    queueOutput(upstream, "GET /\n", 6);
    EXPECT_FALSE(wantsWrite(upstream));
    EXPECT_TRUE(wantsRead(upstream));

    std::string received;
    std::thread reader = peerReads(6, &received);
    for (int round = 0; round < 1000 && pendingOutput(upstream) > 0; round++) {
        short events = (short)((wantsRead(upstream) ? POLLIN : 0) | (wantsWrite(upstream) ? POLLOUT : 0));
        ASSERT_NE(0, events);
        pollfd entry{upstream->fd, events, 0};
        ASSERT_EQ(1, poll(&entry, 1, 5000));
        if (entry.revents & POLLIN) {
            ASSERT_EQ(After::Keep, readHandler(upstream)) << errorLogText();
        }
        if (entry.revents & POLLOUT) {
            ASSERT_EQ(After::Keep, writeHandler(upstream)) << errorLogText();
        }
    }
    reader.join();
    EXPECT_EQ("GET /\n", received);
}

// A write that blocked is retried after more bytes were queued and the queue
// had to move: nothing is lost or repeated.
TEST_F(TlsRelay, BlockedWriteSurvivesAGrowingQueue) {
    std::string first(1 << 20, 'a'), second(2 << 20, 'b');
    for (size_t i = 0; i < first.size(); i += 4096) first[i] = 'A';
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    std::string received;
    std::thread reader([&] {
        SSL* tls = SSL_new(context);
        SSL_set_fd(tls, origin);
        if (SSL_accept(tls) == 1) {
            // Reading before the writer saw its write block would undo what
            // the test sets up; a loaded sanitizer build may take its time.
            std::unique_lock<std::mutex> g(mutex);
            changed.wait_for(g, 60s, [&] { return go; });
            g.unlock();
            char chunk[65536];
            int n;
            while (received.size() < first.size() + second.size() && (n = SSL_read(tls, chunk, sizeof chunk)) > 0)
                received.append(chunk, (size_t)n);
        }
        SSL_free(tls);
    });
    queueOutput(upstream, first.data(), (int32_t)first.size());
    // Bounded by time, not by rounds: until the reader's thread has run its
    // handshake every round returns at once, and a loaded machine may not
    // run that thread for a second or more.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (upstream->tls.writeBlocked() && SSL_is_init_finished(upstream->tls) && upstream->bytesOut > 0) break;
        pollfd entry{upstream->fd, (short)(upstream->tls.writeBlocked() ? POLLIN | POLLOUT : POLLOUT), 0};
        poll(&entry, 1, 100);
        ASSERT_EQ(After::Keep, writeHandler(upstream)) << errorLogText();
    }
    ASSERT_TRUE(upstream->tls.writeBlocked());
    queueOutput(upstream, second.data(), (int32_t)second.size());
    {
        std::lock_guard<std::mutex> g(mutex);
        go = true;
        changed.notify_all();
    }
    for (int round = 0; round < 100000 && pendingOutput(upstream) > 0; round++) {
        pollfd entry{upstream->fd, POLLOUT, 0};
        poll(&entry, 1, 5000);
        ASSERT_EQ(After::Keep, writeHandler(upstream)) << errorLogText();
    }
    reader.join();
    EXPECT_EQ(first.size() + second.size(), received.size());
    EXPECT_TRUE(first + second == received);
}

TEST_F(TlsRelay, PlainBytesOnATlsRecordAreAnError) {
    sendAll(origin, std::string(64, 'x') + "\r\n\r\n");
    EXPECT_EQ(0, readUntil([] { return false; }));
    EXPECT_NE(std::string::npos, errorLogText().find("problem reading ssl data: "));
    // Nothing is left behind that would spoil the next record's TLS answers.
    EXPECT_EQ(0u, ERR_peek_error());
}

using SocksBind = RelayPair;

// The listening socket of a bind command accepts one connection from the
// address the request named, which then carries the exchange; the client
// hears who connected. Others are closed and the listener waits on.
TEST_F(SocksBind, TheNamedCallerReplacesTheListenerAndOthersAreClosed) {
    struct Case {
        uint32_t version4;
        size_t replySize;
    };
    auto callFrom = [](uint32_t hostOrder, const sockaddr_in& listening, sockaddr_in* from) {
        int caller = socket(AF_INET, SOCK_STREAM, 0);
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = htonl(hostOrder);
        from->sin_port = 0;
        EXPECT_EQ(0, bind(caller, reinterpret_cast<sockaddr*>(from), sizeof *from));
        EXPECT_EQ(0, connect(caller, reinterpret_cast<const sockaddr*>(&listening), sizeof listening));
        socklen_t length = sizeof *from;
        getsockname(caller, reinterpret_cast<sockaddr*>(from), &length);
        return caller;
    };
    for (Case t : {Case{0, 10}, Case{CF_SOCKS4, 8}}) {
        sockaddr_in addr{};
        int listener = listenOnLoopback(&addr);
        ASSERT_GE(listener, 0);
        setNonBlocking(listener, 1);

        close(upstream->fd);
        upstream->fd = listener;
        upstream->flags = CF_SERVER_SIDE | CF_SOCKS | CF_SOCKS_BIND | t.version4;
        upstream->headRead = true;
        enterConnecting(upstream);
        upstream->targetAddr = ipv4Address(htonl(0x7f000003));
        client->out.start = client->out.end;

        sockaddr_in from{};
        int stranger = callFrom(0x7f000004, addr, &from);
        ASSERT_EQ(After::Keep, readHandler(upstream));
        EXPECT_EQ(unsent(client), "");
        EXPECT_EQ(upstream->fd, listener);
        pollfd closing{stranger, POLLIN, 0};
        EXPECT_EQ(1, poll(&closing, 1, 5000));
        EXPECT_TRUE(unit_support::peerHasClosed(stranger));
        close(stranger);

        int caller = callFrom(0x7f000003, addr, &from);
        ASSERT_EQ(After::Keep, readHandler(upstream));
        std::string reply = unsent(client);
        ASSERT_EQ(t.replySize, reply.size());
        const char* a = (const char*)&from.sin_addr.s_addr;
        const char* p = (const char*)&from.sin_port;
        std::string expected = t.version4 ? std::string("\0\x5a", 2) + std::string(p, 2) + std::string(a, 4)
                                          : std::string("\x05\0\0\x01", 4) + std::string(a, 4) + std::string(p, 2);
        EXPECT_EQ(expected, reply);

        // From now on the accepted connection is relayed.
        sendAll(caller, "from the caller");
        pollfd entry{upstream->fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&entry, 1, 5000));
        ASSERT_EQ(After::Keep, readHandler(upstream));
        EXPECT_EQ(expected + "from the caller", unsent(client));
        close(caller);
    }
}

}  // namespace

}  // namespace marrowfen
