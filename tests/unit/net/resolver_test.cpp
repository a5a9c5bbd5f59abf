#include "net/resolver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/must_alloc.h"
#include "base/string_table.h"
#include "http/exchange.h"
#include "http/router.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/net/logged_lines.h"
#include "unit/support/observed.h"

namespace marrowfen {

// Lookups of kHeldHost wait in getaddrinfo while a test holds them, so that
// a worker is known to be in the middle of its lookup; released, they find
// nothing (without asking a name server). Other names pass through.
constexpr char kHeldHost[] = "held.test";
std::mutex heldLock;
std::condition_variable heldChanged;
bool lookupsHeld = false;
int lookupsWaiting = 0;

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
    if (node != nullptr && strcmp(node, kHeldHost) == 0) {
        std::unique_lock<std::mutex> held(heldLock);
        lookupsWaiting++;
        heldChanged.notify_all();
        heldChanged.wait(held, [] { return !lookupsHeld; });
        lookupsWaiting--;
        return EAI_NONAME;
    }
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, found);
}

namespace {

// Holds the lookups of kHeldHost from construction until release().
class HeldLookups {
public:
    HeldLookups() {
        std::lock_guard<std::mutex> held(heldLock);
        lookupsHeld = true;
    }
    ~HeldLookups() { release(); }
    // Waits until n lookups wait in getaddrinfo.
    bool waitForWaiting(int n) {
        std::unique_lock<std::mutex> held(heldLock);
        return heldChanged.wait_for(held, std::chrono::seconds(30), [n] { return lookupsWaiting >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> held(heldLock);
        lookupsHeld = false;
        heldChanged.notify_all();
    }
};

struct LookupExchange {
    Connection* client;
    UpstreamConnection* server;
};

// The ids of this process's threads. A joined thread can stay listed for a
// moment after pthread_join returns, so a count taken then may be one too
// high; threads are told apart by id instead.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// Waits for a condition, checking every few milliseconds; false when it
// did not come within a generous bound.
template <typename Condition>
bool waitFor(Condition done) {
    for (int i = 0; i < 6000; i++) {
        if (done()) {
            return true;
        }
        usleep(5000);
    }
    return done();
}

class ResolverTest : public testing::Test {
protected:
    ServerState server{};
    std::vector<Connection*> clients;
    std::set<std::string> baseThreads;

    void SetUp() override {
        server.localhostAddr = ipv4Address(inet_addr("127.0.0.1"));
        unit_support::openLoopbackTargets(server);
        server.errorLog = tmpfile();
        ASSERT_NE(server.errorLog, nullptr);
        // A sanitizer runtime starts a helper thread at the first thread
        // creation: let that happen before counting.
        std::thread([] {}).join();
        baseThreads = threadIds();
    }
    void TearDown() override {
        for (Connection* c : clients) {
            if (c->partner != nullptr) {
                destroyConnection(c->partner);
            }
            destroyConnection(c);
        }
        EXPECT_TRUE(waitFor([&] { return workersGone(); })) << "finished workers must not pile up";
        fclose(server.errorLog);
        tableClear(&server.dnsCache);  // routing remembers what it connected to
    }

    // No lookup is counted and no thread started since SetUp is left.
    bool workersGone() {
        if (resolverWorkersRunning(server) != 0) {
            return false;
        }
        std::set<std::string> now = threadIds();
        return std::includes(baseThreads.begin(), baseThreads.end(), now.begin(), now.end());
    }

    // A client asking for host and its server-side partner, ready to resolve.
    LookupExchange makeExchange(const std::string& host) {
        Connection* c = newConnection(server, nullptr);
        std::string url = "http://" + host + "/";
        c->url = mustStrdup(url.c_str());
        c->urlParts.scheme = "http";
        c->urlParts.host = host;
        c->urlParts.path = "/";
        UpstreamConnection* s = upstreamOf(newConnection(server, c));
        s->url = mustStrdup(url.c_str());
        s->urlParts.host = host;
        s->targetPort = htons(8080);
        clients.push_back(c);
        return {c, s};
    }

    // Waits for the worker's wake-up byte on s's pipe, then takes the
    // record's lock once: the worker wrote its result under that lock, and
    // only the lock (not the byte) orders those writes before our reads.
    static bool woken(UpstreamConnection* s) {
        pollfd p{s->resolverPipeRead.get(), POLLIN, 0};
        bool readable = poll(&p, 1, 30000) == 1;
        pthread_mutex_lock(&s->lock);
        pthread_mutex_unlock(&s->lock);
        return readable;
    }

    std::string logged() { return loggedLines(server.errorLog); }

    // Gives s an open socket as if from its previous exchange.
    static int giveSocket(Connection* s) {
        int sockets[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        close(sockets[1]);
        s->fd = sockets[0];
        return sockets[0];
    }

    static std::string pending(Connection* c) {
        return c->out.data ? std::string(c->out.data + c->out.start, c->out.end - c->out.start) : "";
    }
};

TEST_F(ResolverTest, TheSocketWaitsBesideThePipeWhileLooking) {
    LookupExchange x = makeExchange("localhost");
    int socket = giveSocket(x.server);
    x.client->urlParts.port = 0;

    EXPECT_EQ(startResolve(x.server), 1);
    EXPECT_EQ(x.server->fd, socket) << "fd is only ever the socket";
    EXPECT_TRUE(x.server->resolverPipeRead);
    EXPECT_TRUE(x.server->resolverPipeWrite);
    EXPECT_TRUE(socketParked(x.server));
    EXPECT_EQ(x.client->urlParts.port, 80) << "the scheme's port is filled in";

    uint32_t flagsWhileLooking = x.server->flags;
    ASSERT_TRUE(woken(x.server));
    // The loop may set bits at any time; a worker writing the same word
    // could lose them.
    EXPECT_EQ(x.server->flags, flagsWhileLooking) << "flags are left to the loop";
    EXPECT_EQ(x.server->resolverJob, nullptr);
    EXPECT_EQ(x.server->targetAddr, ipv4Address(inet_addr("127.0.0.1")));
    ASSERT_EQ(x.server->candidateCount, 1);
    EXPECT_EQ(x.server->nextCandidate, 1);
    EXPECT_EQ(x.server->candidates[0].addr, ipv4Address(inet_addr("127.0.0.1")));
    EXPECT_EQ(x.server->candidates[0].port, htons(8080));
    EXPECT_EQ(x.server->candidates[0].peerRef, 0);

    // 127.0.0.1 is never a target: routing refuses it with a page.
    EXPECT_EQ(onResolved(x.server), After::CloseAfterOutput);
    EXPECT_NE(pending(x.client).find("Don't use proxy for localhost"), std::string::npos);
    EXPECT_FALSE(x.server->resolverPipeRead);
    EXPECT_FALSE(x.server->resolverPipeWrite);
    EXPECT_FALSE(socketParked(x.server));
    EXPECT_STREQ(phaseName(x.server->phase), phaseName(Phase::Closing));
    EXPECT_FALSE(lookupPending(x.server));
    EXPECT_EQ(logged(), "") << "localhost itself is looked up once";
}

TEST_F(ResolverTest, ConnectsOnceTheAddressIsKnown) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    LookupExchange x = makeExchange("127.0.0.2");
    x.server->targetPort = addr.sin_port;
    startResolve(x.server);
    ASSERT_TRUE(woken(x.server));
    EXPECT_EQ(onResolved(x.server), After::Keep);
    EXPECT_EQ(x.server->connectedAddr, ipv4Address(inet_addr("127.0.0.2")));
    EXPECT_NE(x.server->fd, -1);
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1) << "the connect reached the origin";
    close(listener);
    EXPECT_EQ(logged(), "");
}

TEST_F(ResolverTest, AsksAgainWhenANameGivesTheLocalHost) {
    LookupExchange x = makeExchange("127.0.0.1");
    startResolve(x.server);
    ASSERT_TRUE(woken(x.server));
    EXPECT_EQ(logged(), "huh? found localhost: 127.0.0.1\n");
    EXPECT_EQ(x.server->targetAddr, ipv4Address(inet_addr("127.0.0.1"))) << "a second such answer is used";
}

TEST_F(ResolverTest, HostNotFoundAnswersWithAnEscapedPage) {
    struct {
        const char* host;
        const char* shown;
    } cases[] = {
        {"nohost.invalid", "nohost.invalid"},
        {"a<b>\"'&.invalid", "a&lt;b&gt;&quot;&#39;&amp;.invalid"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        LookupExchange x = makeExchange(c.host);
        int before = server.connectionCount;
        startResolve(x.server);
        ASSERT_TRUE(woken(x.server));
        EXPECT_TRUE(isUnset(x.server->targetAddr));
        ASSERT_EQ(onResolved(x.server), After::DestroyNow);
        destroyConnection(x.server);  // as the loop does
        EXPECT_EQ(x.client->partner, nullptr) << "the server side is destroyed";
        EXPECT_EQ(server.connectionCount, before - 1);
        std::string page = pending(x.client);
        EXPECT_NE(page.find("HTTP/1.0 502 Bad Gateway\r\n"), std::string::npos);
        std::string message = std::string("Could not find: ") + c.shown +
                              "<br /><a href=\"diagdns.php?host=" + c.shown + "\">Diagnose DNS</a><br />";
        EXPECT_NE(page.find(message), std::string::npos) << page;
    }
}

// Records given up while their lookups run: under AddressSanitizer any write
// of a worker into a freed record fails the test.
TEST_F(ResolverTest, RecordsGivenUpMidLookupAreNeverTouched) {
    std::vector<LookupExchange> waiting;
    for (int i = 0; i < 12; i++) {
        // 127.0.0.1 under another name takes a second lookup a quarter of a
        // second later, which keeps the worker busy while we let go.
        waiting.push_back(makeExchange(i % 3 == 0 ? "localhost" : "127.0.0.1"));
        startResolve(waiting.back().server);
    }
    EXPECT_GE(__atomic_load_n(&server.resolversRunning, __ATOMIC_SEQ_CST), 8) << "the slow lookups still run";
    for (size_t i = 0; i < waiting.size(); i++) {
        LookupExchange& x = waiting[i];
        switch (i % 4) {
        case 0:  // the client hangs up: both records go
            destroyConnection(x.server);
            break;
        case 1:  // the exchange ends and the record lives on
            endExchange(x.server, 0);
            EXPECT_EQ(x.server->resolverJob, nullptr);
            EXPECT_FALSE(x.server->resolverPipeRead);
            break;
        case 2:  // a new request on the same record starts another lookup
            // The old lookup is given up before the record changes: its
            // worker may still be reading the port.
            detachResolve(x.server);
            x.server->targetPort = htons(81);
            startResolve(x.server);
            break;
        default:  // woken, then destroyed before the loop took the answer
            if (woken(x.server)) {
                destroyConnection(x.server);
            }
            break;
        }
    }
    ASSERT_TRUE(waitFor([&] { return workersGone(); }));
    for (size_t i = 0; i < waiting.size(); i++) {
        LookupExchange& x = waiting[i];
        if (i % 4 == 1) {
            EXPECT_TRUE(isUnset(x.server->targetAddr)) << "an abandoned answer is dropped";
            EXPECT_EQ(x.server->candidates, nullptr);
        } else if (i % 4 == 2) {
            ASSERT_TRUE(woken(x.server));
            EXPECT_EQ(x.server->candidateCount, 1);
            EXPECT_EQ(x.server->candidates[0].port, htons(81)) << "only the second lookup answered";
            onResolved(x.server);
        }
    }
}

TEST_F(ResolverTest, DetachRestoresTheSocketAtOnce) {
    HeldLookups held;
    LookupExchange x = makeExchange(kHeldHost);
    int socket = giveSocket(x.server);
    startResolve(x.server);
    ASSERT_TRUE(lookupPending(x.server));
    ASSERT_TRUE(held.waitForWaiting(1));

    detachResolve(x.server);
    // The held worker runs its lookup on and is counted until it ends.
    EXPECT_EQ(__atomic_load_n(&server.resolversRunning, __ATOMIC_SEQ_CST), 0);
    EXPECT_EQ(resolverWorkersRunning(server), 1);
    EXPECT_EQ(x.server->fd, socket);
    EXPECT_FALSE(x.server->resolverPipeRead);
    EXPECT_FALSE(x.server->resolverPipeWrite);
    EXPECT_EQ(x.server->resolverJob, nullptr);
    EXPECT_FALSE(lookupPending(x.server));
    EXPECT_NE(x.server->phase, Phase::Resolving);

    held.release();
    ASSERT_TRUE(waitFor([&] { return workersGone(); }));
    EXPECT_TRUE(isUnset(x.server->targetAddr));
    EXPECT_EQ(x.server->candidateCount, 0);
}

// Host names with several addresses, or with 0.0.0.0, come from a private
// hosts file: a child process mounts it over /etc/hosts in a mount
// namespace of its own, so nothing outside the test sees it.
class ResolverHostsFileTest : public ResolverTest {
protected:
    void SetUp() override {
        ResolverTest::SetUp();
        pid_t child = fork();
        if (child == 0) {
            _exit(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            GTEST_SKIP() << "no mount namespace here";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    // Runs check in a child that sees kHosts as /etc/hosts; check answers
    // the problems it found, empty when none.
    void expectWithPrivateHosts(const std::function<std::string()>& check) {
        EXPECT_EXIT(
            {
                usePrivateHosts();
                std::string problems = check();
                fprintf(stderr, "%s", problems.c_str());
                _exit(problems.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^$");
    }

private:
    static constexpr char kHosts[] =
        "127.0.0.1 localhost\n"
        "127.0.0.5 multi.test\n127.0.0.3 multi.test\n127.0.0.4 multi.test\n"
        "0.0.0.0 zero.test\n"
        "127.0.0.3 mixed.test\n127.0.0.4 mixed.test\nfd00::3 mixed.test\nfd00::4 mixed.test\n";

    static void usePrivateHosts() {
        char path[] = "/tmp/hostsXXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || write(fd, kHosts, sizeof kHosts - 1) < 0) {
            fprintf(stderr, "cannot write the hosts file: %s\n", strerror(errno));
            _exit(2);
        }
        close(fd);
        // The namespace calls have been seen to fail now and then under load;
        // a few attempts tell that apart from a machine that has none.
        bool mounted = false;
        for (int attempt = 0; attempt < 5 && !mounted; attempt++) {
            mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        }
        if (!mounted) {
            fprintf(stderr, "no private hosts file: %s\n", strerror(errno));
            _exit(2);
        }
        unlink(path);
    }
};

TEST_F(ResolverHostsFileTest, KeepsEveryAddressAsACandidate) {
    expectWithPrivateHosts([&] {
        LookupExchange x = makeExchange("multi.test");
        startResolve(x.server);
        std::ostringstream problems;
        if (!woken(x.server)) {
            return std::string("never woken\n");
        }
        UpstreamConnection* s = upstreamOf(x.server);
        std::vector<uint32_t> seen;
        for (int i = 0; i < s->candidateCount; i++) {
            seen.push_back(ipv4Of(s->candidates[i].addr));
            if (s->candidates[i].port != htons(8080) || s->candidates[i].peerRef != 0) {
                problems << "candidate " << i << " has the wrong port or peer\n";
            }
        }
        std::vector<uint32_t> sorted = seen;
        std::sort(sorted.begin(), sorted.end(), [](uint32_t a, uint32_t b) { return ntohl(a) < ntohl(b); });
        if (sorted != std::vector<uint32_t>{inet_addr("127.0.0.3"), inet_addr("127.0.0.4"), inet_addr("127.0.0.5")}) {
            problems << "not the three addresses\n";
        }
        if (seen.empty() || s->targetAddr != ipv4Address(seen[0]) || s->nextCandidate != 1) {
            problems << "the first candidate is not the target\n";
        }
        // Timed out before the loop took the answer: nothing to try yet, and
        // the pipe is still open.
        if (tryNextCandidate(s) != -1 || !s->resolverPipeRead || s->nextCandidate != 1) {
            problems << "a candidate was tried before the answer was taken\n";
        }
        // The child ends here: its finished worker is joined, not left behind.
        pthread_join(s->resolverThread, nullptr);
        s->resolverThread = pthread_t{};
        return problems.str();
    });
}

// Both families are kept, and they take turns from the one the lookup
// gave first: one family that does not answer costs a single attempt.
TEST_F(ResolverHostsFileTest, BothFamiliesAreKeptAndTakeTurns) {
    expectWithPrivateHosts([&] {
        LookupExchange x = makeExchange("mixed.test");
        startResolve(x.server);
        if (!woken(x.server)) return std::string("never woken\n");
        UpstreamConnection* s = upstreamOf(x.server);
        takeResolved(s);  // joins the worker
        std::string problems;
        if (s->candidateCount != 4) problems += "not the four addresses: " + std::to_string(s->candidateCount) + "\n";
        for (int i = 1; i < s->candidateCount; i++) {
            if (isIpv4(s->candidates[i].addr) == isIpv4(s->candidates[i - 1].addr))
                problems += "candidates " + std::to_string(i - 1) + " and " + std::to_string(i) + " of one family\n";
        }
        if (s->candidateCount > 0 && !(s->targetAddr == s->candidates[0].addr)) problems += "target is not the first\n";
        return problems;
    });
}

// A SOCKS 4 client can be told of an IPv4 address only, and a member
// relaying for another stays on IPv4: their lookups ask for no other.
TEST_F(ResolverHostsFileTest, Socks4AndRelayedLookupsKeepIpv4Only) {
    for (bool socks4 : {true, false}) {
        SCOPED_TRACE(socks4 ? "SOCKS 4" : "for a member");
        expectWithPrivateHosts([&] {
            LookupExchange x = makeExchange("mixed.test");
            if (socks4) {
                x.server->flags |= CF_SOCKS4;
            } else {
                x.server->peerFlags |= PF_FROM_PEER;
            }
            startResolve(x.server);
            if (!woken(x.server)) return std::string("never woken\n");
            UpstreamConnection* s = upstreamOf(x.server);
            takeResolved(s);  // joins the worker
            std::string problems;
            if (s->candidateCount != 2) problems += "not the two IPv4 addresses\n";
            for (int i = 0; i < s->candidateCount; i++)
                if (!isIpv4(s->candidates[i].addr)) problems += "an IPv6 candidate\n";
            return problems;
        });
    }
}

TEST_F(ResolverHostsFileTest, OnlyZeroAddressesMeanNotFound) {
    expectWithPrivateHosts([&] {
        LookupExchange x = makeExchange("zero.test");
        startResolve(x.server);
        if (!woken(x.server)) {
            return std::string("never woken\n");
        }
        std::string problems;
        if (logged() != "huh? dns returned 0: zero.test\n") {
            problems += "log: " + logged();
        }
        if (onResolved(x.server) != After::DestroyNow ||
            pending(x.client).find("Could not find: zero.test") == std::string::npos) {
            problems += "no Could not find page\n";
        }
        return problems;
    });
}

}  // namespace

}  // namespace marrowfen
