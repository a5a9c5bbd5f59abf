// The running daemon: start, listen, serve, time out and stop in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

// Starts the daemon as a separate process and drives it over real sockets, with curl and with an
// OpenSSL client, while StandInOrigin plays the web server behind it. Configuration, busy ports,
// host names and descriptor limits are set before start(), since they must be in place when the
// process comes up. Because the daemon runs on its own, effects are mostly polled for with waitFor
// or waitForLog instead of being read once. Orderly stops are judged by exit status 0, and in
// several tests also by a removed pid file and a freshly written server.info. Where that file
// matters, it is deleted just before the stop, so that an earlier copy cannot pass for the new
// one.
const char* kPidConfig = "<?php $c = array('pid_file' => 'marrowfen.pid'); ?>";
// Comes to 4 * 568 = 2272 bytes. The tests compare the exact size, so a file cut short is noticed
// as well as a missing one.
constexpr size_t kServerInfoSize = 4 * (4 + 564);

struct StopCase {
    const char* name;
    int signal;
};
void PrintTo(const StopCase& tc, std::ostream* os) { *os << tc.name; }

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, EndsInOrderOnTheSignal) {
    ProxyServer proxy(kPidConfig);
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // Read without waiting, so the file has to be complete by the time start() returns. It holds
    // the digits alone, with no newline.
    EXPECT_EQ(proxy.cacheFile("marrowfen.pid"), std::to_string(proxy.pid()));
    // Written at the first pass.
    EXPECT_TRUE(waitFor([&] { return proxy.cacheFile("server.info").size() == kServerInfoSize; }));

    // Removes the copy from the first pass; the one checked after the exit can then only come from
    // the stop.
    unlink((proxy.cacheDir() + "/server.info").c_str());
    kill(proxy.pid(), GetParam().signal);
    // Status 0 means that the signal was handled: a process killed by SIGTERM or SIGINT has no
    // exit status of its own.
    EXPECT_EQ(proxy.waitExit(), 0);

    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.pid"));
    EXPECT_EQ(proxy.cacheFile("server.info").size(), kServerInfoSize);
    EXPECT_EQ(proxy.errorLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Interrupt", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoop, MissingPidFileSettingIsReportedAndTheServerRuns) {
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // The default configuration names no pid file. That is logged, but it must not keep the server
    // from running.
    EXPECT_TRUE(proxy.waitForLog("Cannot open pid file: "));
    EXPECT_TRUE(proxy.running());
}

TEST(EventLoop, OpenFileLimitIsRaisedToTheHardLimit) {
    // The daemon inherits a soft limit below the hard one.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // The soft limit may not exceed the hard one, or setrlimit fails, so a hard limit below 256 is
    // used as it is.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ProxyServer proxy;
    bool started = proxy.start();
    // Restored before the ASSERT, so that a failed start does not leave the test process with the
    // lowered limit. The daemon has its own copy since it was started.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << proxy.serverStderr();
    std::string limits = readFile("/proc/" + std::to_string(proxy.pid()) + "/limits");
    size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos) << limits;
    unsigned long soft = 0, hard = 0;
    // Blanks in the format match any run of spaces, which covers the column padding of
    // /proc/<pid>/limits. A result of 2 means that both numbers were read.
    ASSERT_EQ(sscanf(limits.c_str() + at, "Max open files %lu %lu", &soft, &hard), 2) << limits;
    EXPECT_EQ(soft, static_cast<unsigned long>(saved.rlim_max));
    EXPECT_EQ(hard, static_cast<unsigned long>(saved.rlim_max));
}

TEST(EventLoop, ShutdownCommandStopsTheServer) {
    ProxyServer proxy(kPidConfig);
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    CommandResult r = proxy.runBinary({"-shutdown", std::to_string(proxy.port())});
    EXPECT_EQ(r.status, 0) << proxy.errorLog();
    // The command's own status only reports the confirmation; this waits for the server process
    // itself to end.
    EXPECT_EQ(proxy.waitExit(), 0);
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.pid"));
}

// Bound to a free port but not listening: the daemon's bind fails and
// connects are refused until fd is closed.
void bindWithoutListening(int* fd, int* port) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // All zero, the address stands for any interface and port 0, so the kernel picks a free port,
    // which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    // ASSERT macros return from the function they are in, which therefore has to be void; this is
    // why the results go out through pointers. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
}

TEST(EventLoop, WaitsForABusyPortAndTakesItWhenFree) {
    int blocker = -1;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(bindWithoutListening(&blocker, &port));

    ProxyServer proxy;
    proxy.usePort(port);
    // start() is still waiting for the server while the port is busy, so another thread has to
    // free it. That thread first waits for the log line, which shows that the daemon did meet the
    // busy port. The result is ignored: after 20 seconds the port is freed anyway and the thread
    // ends.
    std::thread release([&] {
        proxy.waitForLog("waiting for port " + std::to_string(port) + " to become available: ", 20s);
        close(blocker);
    });
    bool started = proxy.start();
    // Joined before the ASSERT: returning with a joinable std::thread would call std::terminate
    // and take the whole test program down.
    release.join();
    ASSERT_TRUE(started) << proxy.errorLog() << proxy.serverStderr();
    EXPECT_EQ(proxy.port(), port);
}

struct PortWaitStopCase {
    const char* name;
    int signal;
    bool peerPort;  // the busy port is the peer listener's, opened by the loop
};
void PrintTo(const PortWaitStopCase& tc, std::ostream* os) { *os << tc.name; }

class PortWaitStopTest : public ::testing::TestWithParam<PortWaitStopCase> {};

// The waits for a busy port take up to 105 s: a stop signal must not be
// held up by them, and ends the server in order.
TEST_P(PortWaitStopTest, StopSignalEndsTheWaitAtOnce) {
    const PortWaitStopCase& t = GetParam();
    int blocker = -1;
    int busyPort = 0;
    ASSERT_NO_FATAL_FAILURE(bindWithoutListening(&blocker, &busyPort));
    std::string config = "<?php $c = array('pid_file' => 'marrowfen.pid'";
    if (t.peerPort) config += ", 'anonProxy' => '1', 'anonPort' => '" + std::to_string(busyPort) + "'";
    ProxyServer proxy(config + "); ?>");
    proxy.expectLog("Cannot start server, not going to wait around: Interrupted system call");
    if (t.peerPort) {
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    } else {
        proxy.usePort(busyPort);
    }
    std::thread stopper([&] {
        if (!proxy.waitForLog("waiting for port " + std::to_string(busyPort) + " ", 20s)) return;
        unlink((proxy.cacheDir() + "/server.info").c_str());
        kill(proxy.pid(), t.signal);
    });
    if (!t.peerPort) {
        EXPECT_FALSE(proxy.start());
    }
    stopper.join();
    // Well inside one 5-second wait.
    EXPECT_EQ(proxy.waitExit(3s), 0) << proxy.errorLog();
    // The terminal heard of the wait once.
    std::string told = "port " + std::to_string(busyPort) + " is taken: waiting up to 105 s for it\n";
    std::string err = proxy.serverStderr();
    EXPECT_NE(err.find(told), std::string::npos) << err;
    EXPECT_EQ(err.find(told), err.rfind(told)) << err;
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.pid"));
    if (t.peerPort) {
        EXPECT_EQ(proxy.cacheFile("server.info").size(), kServerInfoSize);
    }
    close(blocker);
}

INSTANTIATE_TEST_SUITE_P(Signals, PortWaitStopTest,
                         ::testing::Values(PortWaitStopCase{"TermMainPort", SIGTERM, false},
                                           PortWaitStopCase{"InterruptMainPort", SIGINT, false},
                                           PortWaitStopCase{"TermPeerPort", SIGTERM, true},
                                           PortWaitStopCase{"InterruptPeerPort", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoop, RelaysAPlainRequestToAnOrigin) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("hello")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    CommandResult r = runCommand({"curl", "-s", "-x", "127.0.0.1:" + std::to_string(proxy.port()), origin.url("/x")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello");
    ASSERT_TRUE(origin.waitForRequests(1));
    // rfind with position 0 tests for a prefix. curl gives the proxy the absolute URL; the origin
    // must see only the path.
    EXPECT_EQ(origin.requests()[0].rfind("GET /x HTTP/1.1\r\n", 0), 0u) << origin.requests()[0];
}

TEST(EventLoop, ClientLeavingMidResponseDoesNotEndTheServer) {
    // 8 << 20 is 8388608 bytes of body, meant to be far more than the client takes before it
    // leaves, so the daemon is still sending at that point.
    std::string big = httpResponse(std::string(8 << 20, 'b'));
    StandInOrigin origin(StandInOrigin::fixed(big));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET " + origin.url("/big") + " HTTP/1.0\r\n\r\n");
    char buf[1024];
    // Waits for the first bytes, so that the client leaves during the response and not before it.
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);  // with most of the body still to come

    // The access log line shows that the daemon has dealt with the broken exchange. Only then does
    // it mean something that the process still runs: writing to a closed connection raises
    // SIGPIPE, which ends a process that does not handle or ignore it.
    EXPECT_TRUE(
        waitFor([&] { return origin.connectionCount() == 1 && proxy.accessLog().find("/big") != std::string::npos; }));
    EXPECT_TRUE(proxy.running());
    CommandResult r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                  "127.0.0.1:" + std::to_string(proxy.port()), origin.url("/again")});
    EXPECT_EQ(r.out, "200");
}

TEST(EventLoop, HostNamesComeFromThePrivateHostsFile) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("named")), 3);
    ProxyServer proxy;
    proxy.addHost("origin.marrowfen-test", "127.0.0.3");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    std::string url = "http://origin.marrowfen-test:" + std::to_string(origin.port()) + "/n";
    CommandResult r = runCommand({"curl", "-s", "-x", "127.0.0.1:" + std::to_string(proxy.port()), url});
    EXPECT_EQ(r.out, "named") << proxy.errorLog();
}

// With the peer network on, its port speaks TLS from the first byte.
class PeerPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        peerPort = freePort();
        proxy = std::make_unique<ProxyServer>("<?php $c = array('anonProxy' => '1', 'anonPort' => '" +
                                              std::to_string(peerPort) + "'); ?>");
        proxy->expectLog("Cannot open home base file: ");
        ASSERT_TRUE(proxy->start()) << proxy->serverStderr();
        // The peer port is opened by the loop, possibly after start() has returned, so it is
        // polled. These probes connect and leave without a handshake, which the daemon has to bear
        // before each test.
        ASSERT_TRUE(waitFor([&] {
            int fd = connectTo(peerPort);
            if (fd >= 0) close(fd);
            return fd >= 0;
        })) << proxy->errorLog();
    }
    int peerPort = 0;
    // A pointer because the configuration needs peerPort, which is known only in SetUp.
    std::unique_ptr<ProxyServer> proxy;
};

TEST_F(PeerPortTest, TlsHandshakeCompletes) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    int fd = connectTo(peerPort);
    ASSERT_GE(fd, 0);
    SSL* tls = SSL_new(ctx);
    SSL_set_fd(tls, fd);
    EXPECT_EQ(SSL_connect(tls), 1) << proxy->errorLog();
    // Without a close notification the daemon may read a bare end of stream,
    // which it rightly logs as an error. The session tickets it sends after
    // the handshake are read to the end too: closing with them unread makes
    // the kernel reset the connection, which the daemon logs as well.
    SSL_shutdown(tls);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char sink[256];
    while (SSL_read(tls, sink, sizeof sink) > 0) {}
    SSL_free(tls);
    close(fd);
    SSL_CTX_free(ctx);
    EXPECT_TRUE(proxy->running());
}

TEST_F(PeerPortTest, PlainTextClientIsDropped) {
    proxy->expectLog("problem reading ssl data: ");
    // The request is no TLS handshake message, so the handshake fails. The client may get some
    // bytes back, but no HTTP answer.
    std::string reply = exchange(peerPort, "GET http://127.0.0.2/ HTTP/1.0\r\n\r\n", 10s);
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
    EXPECT_TRUE(proxy->running());
}

// The request counter of the Total block of "./server.info".
int64_t savedTotalRequests(const ProxyServer& proxy) {
    std::string info = proxy.cacheFile("server.info");
    // Stays -1 when the file is shorter than 12 bytes, which no real count can be mistaken for.
    int64_t requests = -1;
    // The counter is the 8 bytes after the first 4, in the machine's own byte order. memcpy is
    // used because that offset need not be aligned for an int64_t.
    if (info.size() >= 4 + sizeof requests) memcpy(&requests, info.data() + 4, sizeof requests);
    return requests;
}

TEST(EventLoop, CountersSurviveARestart) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("counted")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    CommandResult r = runCommand({"curl", "-s", "-x", "127.0.0.1:" + std::to_string(proxy.port()), origin.url("/c")});
    ASSERT_EQ(r.out, "counted");
    ASSERT_EQ(proxy.stop(), 0);
    EXPECT_EQ(savedTotalRequests(proxy), 1);

    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_EQ(proxy.stop(), 0);
    // The second run serves nothing, so the count must still be 1: 0 would mean that it was not
    // loaded, 2 that it was added twice.
    EXPECT_EQ(savedTotalRequests(proxy), 1);
}

TEST(EventLoop, MisbehavingClientsDoNotDisturbOthers) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("fine")));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // Ends after the request line, without the empty line that closes a head. One kind of client
    // sends it like this and stalls; another adds the missing "\r\n".
    const std::string request = "GET " + origin.url("/r") + " HTTP/1.0\r\n";

    std::vector<int> idle;
    // Forty clients, ten of each kind, in turn, so that the kinds overlap inside the daemon.
    for (int i = 0; i < 40; i++) {
        int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        switch (i % 4) {
        case 0:
            sendAll(fd, std::string(5000, '\x01'));
            break;  // garbage
        case 1:
            sendAll(fd, request);
            break;  // head never ends
        case 2:
            sendAll(fd, request + "\r\n");
            break;  // leaves at once
        case 3: {
            // Linger switched on with a time of 0 makes close() send a reset instead of an orderly
            // end.
            linger reset{1, 0};  // reset mid-head
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            sendAll(fd, "GET http://");
            break;
        }
        }
        if (i % 4 == 1) {
            // The ten stalled clients stay connected while curl is served, so the request has to
            // get through beside them.
            idle.push_back(fd);
        } else {
            close(fd);
        }
    }
    CommandResult r = runCommand({"curl", "-s", "-x", "127.0.0.1:" + std::to_string(proxy.port()), origin.url("/ok")});
    EXPECT_EQ(r.out, "fine");
    for (int fd : idle) close(fd);
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(proxy.stop(), 0);
}

TEST(EventLoop, SilentOriginGetsTheTimedOutPage) {
    StandInOrigin origin([](int fd) {
        char b;
        while (recv(fd, &b, 1, 0) > 0) {}
    });
    ProxyServer proxy("<?php $c = array('timeOutSeconds' => '5'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    int fd = connectTo(proxy.port());
    ASSERT_TRUE(sendAll(fd, "GET " + origin.url("/slow") + " HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(waitFor([&] { return origin.connectionCount() == 1; }));
    proxy.advanceClock(20s);
    std::string reply;
    readUpTo(fd, reply, 1 << 20);
    close(fd);
    EXPECT_NE(reply.find("Timed out"), std::string::npos) << reply;
    EXPECT_NE(reply.find("img/timed_out.jpg"), std::string::npos) << reply;
}

// A refused connect with no other address left ends in the connect page,
// which links to the diagnosis of that host and port.
TEST(EventLoop, RefusedConnectGetsTheCouldNotConnectPage) {
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string port = std::to_string(freePort());
    std::string reply = exchange(proxy.port(), "GET http://127.0.0.2:" + port + "/x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("<h2>Could not connect<p /><a href='diagconnect.php?host=127.0.0.2&port=" + port +
                         "'>Diagnose Connection</a><br />"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(proxy.running());
}

TEST(EventLoop, StopWritesTheLineOfAnUnfinishedExchange) {
    StandInOrigin origin([](int fd) {
        std::string pending, request;
        readMessage(fd, pending, request);
        // Announces 1000 bytes, sends 600 and keeps the connection open, so the exchange can be
        // neither complete nor broken off by the origin.
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'));
        char b;
        while (recv(fd, &b, 1, 0) > 0) {}
    });
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET " + origin.url("/cut?secret=1") + " HTTP/1.0\r\n\r\n");
    std::string got;  // the head arrives; the body stays short
    EXPECT_TRUE(waitFor([&] {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // Done when the head, its 4-byte end mark and 600 body bytes are in. While the mark is
        // missing, find gives npos and the sum wraps round to 603, so the second condition is the
        // one that refuses that case.
        return got.size() >= 600 + got.find("\r\n\r\n") + 4 && got.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_NE(got.find("Content-Length: 1000"), std::string::npos);

    // The client is still connected here. The stop, not a departing client, has to end the
    // exchange and write its line.
    EXPECT_EQ(proxy.stop(), 0);
    close(fd);
    std::string log = proxy.accessLog();
    // The number counts the body bytes passed on, 600 of the announced 1000, with the mark
    // directly behind it.
    EXPECT_NE(log.find("\t600incomplete\t"), std::string::npos) << log;
    // The newline straight after "/cut" shows that the logged URL ends before the query string.
    EXPECT_NE(log.find(origin.url("/cut") + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // The exchange ended by the stop is in the saved counters as well.
    EXPECT_EQ(savedTotalRequests(proxy), 1);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Clock ticks of CPU the process has used (user and system).
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // Field 2 is the program name in parentheses and may itself contain spaces or parentheses, so
    // only the last ")" is a reliable place to start counting.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::vector<std::string> fields;
    // Skips the parenthesis and the space behind it, which puts pos at field 3.
    size_t pos = at + 2;
    while (pos < stat.size()) {
        size_t end = stat.find(' ', pos);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(pos, end - pos));
        pos = end + 1;
    }
    // utime and stime are fields 14 and 15; fields[0] is field 3.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

std::string keepAliveRequest(const StandInOrigin& origin) {
    return "GET " + origin.url("/ka") + " HTTP/1.1\r\nHost: " + origin.address() +
           "\r\nProxy-Connection: keep-alive\r\n\r\n";
}

// Silent clients that connect and never send: nothing may close them.
std::vector<int> connectSilently(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        int fd = connectTo(port);
        // Failed connects are left out, so the result can be shorter than count. The caller closes
        // the descriptors.
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// Neither closed nor sent to: answers at once.
bool stillOpen(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The server closes fd within the time, sending nothing first; fd is closed.
bool closedWithoutAWord(int fd, Millis within) {
    std::string rest;
    readUpTo(fd, rest, 1, within);
    char byte;
    // recv gives 0 only at an orderly end of the stream. A connection that is still open gives -1
    // because of MSG_DONTWAIT, and so does a reset.
    bool closed = rest.empty() && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    close(fd);
    return closed;
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// The part after the colon is the system's text for EMFILE, the error of a process that has used
// up its own descriptors.
const char* kAcceptFailed = "cannot accept a connection: Too many open files";

TEST(DescriptorLimit, ServerStaysQuietAdmitsByClosingIdleClientsAndRecovers) {
    StandInOrigin origin([](const std::string&) { return OriginReply{httpResponse("hello"), false}; });
    ProxyServer proxy(kPidConfig);
    // Must come before start(). The 80 silent clients used below are more than 64 descriptors can
    // hold.
    proxy.limitOpenFiles(64);
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    // A keep-alive client between requests, the first to go at the limit.
    int idle = connectTo(proxy.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(sendAll(idle, keepAliveRequest(origin)));
    std::string pending, reply;
    // Reading the whole reply leaves this client between two requests, the state in which the
    // daemon may close it to make room.
    ASSERT_TRUE(readMessage(idle, pending, reply));
    EXPECT_NE(reply.find("hello"), std::string::npos);

    // Connecting can succeed even when the daemon cannot accept: the kernel completes the
    // handshake and queues the connection until accept takes it.
    std::vector<int> silent = connectSilently(proxy.port(), 80);
    ASSERT_TRUE(proxy.waitForLog(kAcceptFailed)) << proxy.errorLog();
    EXPECT_TRUE(closedWithoutAWord(idle, 5s)) << "the idle client was not closed";

    // At the limit the loop waits instead of retrying the accept at once.
    long before = cpuTicks(proxy.pid());
    std::this_thread::sleep_for(1s);
    long used = cpuTicks(proxy.pid()) - before;
    // A quarter of one second of CPU: at 100 ticks per second the daemon must stay below 25. A
    // loop retrying the accept without a pause would use close to all 100.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks in one second at the limit";

    for (int fd : silent) close(fd);
    std::string request = "GET " + origin.url("/after") + " HTTP/1.0\r\n\r\n";
    // Polled because the daemon first has to notice the closed clients and get their descriptors
    // back.
    EXPECT_TRUE(waitFor([&] { return exchange(proxy.port(), request, 10s).find("hello") != std::string::npos; }, 30s));

    // A stop at the limit still saves the counters.
    int failures = countOf(proxy.errorLog(), kAcceptFailed);
    // Fills the table a second time. The log still holds the messages of the first round, so only
    // a count above the earlier one shows that the limit was reached again.
    silent = connectSilently(proxy.port(), 80);
    EXPECT_TRUE(waitFor([&] { return countOf(proxy.errorLog(), kAcceptFailed) > failures; })) << proxy.errorLog();
    unlink((proxy.cacheDir() + "/server.info").c_str());
    // The silent clients are closed only after the stop, so the counters have to be saved while
    // descriptors are short, although writing a file needs one.
    EXPECT_EQ(proxy.stop(), 0);
    for (int fd : silent) close(fd);
    EXPECT_EQ(proxy.cacheFile("server.info").size(), kServerInfoSize);
    EXPECT_EQ(proxy.errorLog().find("cannot save"), std::string::npos) << proxy.errorLog();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Connections that never send, or stop in the middle of a head, would hold
// descriptors until a restart; the idle limit closes them, and a client that
// sent its whole request is served.
TEST(EventLoop, ClientsThatNeverSendOrStallInAHeadAreClosedAfterTheIdleLimit) {
    StandInOrigin origin([](const std::string&) { return OriginReply{httpResponse("hello"), false}; });
    ProxyServer proxy("<?php $c = array('idleTimeOutSeconds' => '10'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::vector<int> silent = connectSilently(proxy.port(), 5);
    ASSERT_EQ(silent.size(), 5u);

    struct Case {
        const char* name;
        bool servedFirst;  // a keep-alive exchange comes before the part
        std::string part;
    };
    const Case cases[] = {
        {"part of a request line", false, "GET " + origin.url("/x")},
        {"request line only", false, "GET " + origin.url("/x") + " HTTP/1.1\r\n"},
        {"head without its end", false, "GET " + origin.url("/x") + " HTTP/1.1\r\nHost: " + origin.address()},
        {"next head after a kept exchange", true, "GET " + origin.url("/y") + " HTTP/1.1\r\n"},
    };
    std::vector<std::pair<const Case*, int>> stalled;
    for (const Case& tc : cases) {
        int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        if (tc.servedFirst) {
            ASSERT_TRUE(sendAll(fd, keepAliveRequest(origin)));
            std::string pending, reply;
            ASSERT_TRUE(readMessage(fd, pending, reply)) << tc.name;
            EXPECT_NE(reply.find("hello"), std::string::npos) << tc.name;
        }
        ASSERT_TRUE(sendAll(fd, tc.part));
        stalled.emplace_back(&tc, fd);
    }
    // A second short of the limit nobody goes (the limit counts whole seconds).
    proxy.pingThenAdvanceClock(8s);
    proxy.ping();
    for (int fd : silent) EXPECT_TRUE(stillOpen(fd)) << "a silent client was closed before the limit";
    for (auto& [tc, fd] : stalled) EXPECT_TRUE(stillOpen(fd)) << tc->name << ": closed before the limit";

    proxy.advanceClock(3s);
    for (int fd : silent) EXPECT_TRUE(closedWithoutAWord(fd, 20s)) << "a silent client was not closed";
    for (auto& [tc, fd] : stalled) EXPECT_TRUE(closedWithoutAWord(fd, 20s)) << tc->name << ": not closed";
    std::string reply = exchange(proxy.port(), "GET " + origin.url("/after") + " HTTP/1.0\r\n\r\n", 10s);
    EXPECT_NE(reply.find("hello"), std::string::npos) << reply << proxy.errorLog() << proxy.accessLog();
}

// A client that did not ask for keep-alive is closed as soon as its answer is
// out, whether the answer came from an origin or from the server itself.
TEST(EventLoop, AnsweredClientsWithoutKeepAliveAreClosedAtOnce) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("relayed"), false));
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    struct Case {
        std::string request, answer;
    };
    // The first request is answered by the daemon itself, the second by the origin. Both are
    // HTTP/1.0 without a keep-alive header, so neither asks for the connection to stay open.
    for (const Case& tc : {Case{"GET http://marrowfen/ping HTTP/1.0\r\n\r\n", "pinged"},
                           Case{"GET " + origin.url("/x") + " HTTP/1.0\r\n\r\n", "relayed"}}) {
        bool closed = false;
        // exchange reports through closed whether the server ended the connection. The 3 seconds
        // are kept short so that a close coming only from some later time-out would not count.
        std::string reply = exchange(proxy.port(), tc.request, 3s, "", &closed);
        EXPECT_NE(reply.find(tc.answer), std::string::npos) << reply;
        EXPECT_TRUE(closed) << tc.request;
    }
}

// A head must be whole within the idle limit of its first byte: a byte every
// fraction of a second buys nothing, in HTTP or in a SOCKS negotiation.
TEST(EventLoop, AHeadTrickledAByteAtATimeIsClosedAtTheLimitOfItsFirstByte) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("never")));
    ProxyServer proxy("'idleTimeOutSeconds' => '2',");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    struct Case {
        const char* name;
        std::string head;  // sent a byte at a time, long enough never to end
    } cases[] = {
        {"request line", "GET " + origin.url("/") + std::string(4000, 'a')},
        {"header lines", "GET " + origin.url("/") + " HTTP/1.1\r\n" + std::string(4000, 'h')},
        {"SOCKS 5 greeting", std::string("\x05\xff", 2) + std::string(4000, '\0')},
        {"SOCKS 4a name",
         bytes({4, 1}) + port16(origin.port()) + bytes({0, 0, 0, 1}) + std::string("me\0", 3) + std::string(4000, 'n')},
    };
    struct Trickle {
        int fd;
        size_t sent = 0;
        int closedAtStep = -1;
    };
    std::vector<Trickle> trickles;
    for (size_t i = 0; i < std::size(cases); i++) trickles.push_back({connectTo(proxy.port())});
    // A byte on each, then half a second passes: the first byte's limit
    // (whole seconds, so between one and two seconds on) ends each head by
    // the fourth step, however many bytes came since.
    for (int step = 0; step < 8; step++) {
        for (size_t i = 0; i < trickles.size(); i++) {
            Trickle& t = trickles[i];
            if (t.closedAtStep >= 0) continue;
            if (!stillOpen(t.fd) || send(t.fd, cases[i].head.data() + t.sent++, 1, MSG_NOSIGNAL) != 1)
                t.closedAtStep = step;
        }
        proxy.pingThenAdvanceClock(500ms);
        proxy.ping();
    }
    for (size_t i = 0; i < trickles.size(); i++) {
        EXPECT_GE(trickles[i].closedAtStep, 2) << cases[i].name << ": closed before its limit";
        EXPECT_TRUE(trickles[i].closedAtStep >= 0 && trickles[i].closedAtStep <= 5)
            << cases[i].name << ": still open after " << trickles[i].sent << " bytes";
        close(trickles[i].fd);
    }
    EXPECT_EQ(origin.connectionCount(), 0);
    EXPECT_TRUE(proxy.running());
}

// A cap of two: the third connection of one address is closed at once, with
// one error-log line a minute, while another address is served.
TEST(EventLoop, ConnectionsOfOneAddressOverTheCapAreClosedAtOnce) {
    StandInOrigin origin([](const std::string&) { return OriginReply{httpResponse("served"), false}; });
    ProxyServer proxy("'maxConnectionsPerAddress' => '2',");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    const std::string line = "Too many connections from 127.0.0.5 (maxConnectionsPerAddress 2): closed";
    std::vector<int> held = {connectTo(proxy.port(), "127.0.0.1", "127.0.0.5"),
                             connectTo(proxy.port(), "127.0.0.1", "127.0.0.5")};
    ASSERT_TRUE(sendAll(held[0], keepAliveRequest(origin)));
    std::string pending, reply;
    ASSERT_TRUE(readMessage(held[0], pending, reply));
    EXPECT_NE(reply.find("served"), std::string::npos);

    for (int attempt = 0; attempt < 2; attempt++) {
        int over = connectTo(proxy.port(), "127.0.0.1", "127.0.0.5");
        ASSERT_GE(over, 0);
        sendAll(over, keepAliveRequest(origin));
        EXPECT_TRUE(closedWithoutAWord(over, 10s)) << "attempt " << attempt;
    }
    EXPECT_TRUE(proxy.waitForLog(line));
    EXPECT_EQ(countOf(proxy.errorLog(), line), 1);

    std::string other = exchange(proxy.port(), "GET " + origin.url("/o") + " HTTP/1.0\r\n\r\n", 10s, "127.0.0.6");
    EXPECT_NE(other.find("served"), std::string::npos) << other;

    // A connection that ends frees its place.
    close(held[1]);
    EXPECT_TRUE(waitFor([&] {
        std::string r = exchange(proxy.port(), "GET " + origin.url("/again") + " HTTP/1.0\r\n\r\n", 10s, "127.0.0.5");
        return r.find("served") != std::string::npos;
    }));
    close(held[0]);
}

}  // namespace
}  // namespace e2e
