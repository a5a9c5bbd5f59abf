// The server as a master and its workers: to a user still one server, with
// one pid file, one set of statistics, one access log and one life.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/home_base.h"

namespace e2e {
namespace {

constexpr int kWorkers = 4;
// Connections enough that every worker gets some: each goes to one of the
// workers' sockets by the hash of its source port.
constexpr int kSpread = 40;

std::string workersConfig(int workers, const std::string& more = "") {
    return "<?php $c = array('pid_file' => 'marrowfen.pid', 'workers' => '" + std::to_string(workers) + "'" + more +
           "); ?>";
}

// The live children of a process, from each process's stat line.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            found.push_back(pid);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

bool waitForWorkers(pid_t master, size_t count) {
    return waitFor([&] { return childrenOf(master).size() == count; });
}

std::string get(int port, const std::string& url) {
    return e2e::exchange(port, "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string statusOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A number of a line of /stats such as "Total,Total requests,12".
long long statsValue(int port, const std::string& label) {
    std::string page = get(port, "http://marrowfen/stats");
    size_t at = page.find("\n" + label + ",");
    if (at == std::string::npos) return -1;
    return atoll(page.c_str() + at + label.size() + 2);
}

// Requests counted in server.info's first record ("Total"): the first
// counter after the block's length word.
long long savedRequests(const ProxyServer& proxy) {
    std::string info = proxy.cacheFile("server.info");
    if (info.size() < 12) return -1;
    unsigned long long value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | static_cast<unsigned char>(info[4 + i]);
    return static_cast<long long>(value);
}

StandInOrigin::Responder cacheable(const std::string& body) {
    return StandInOrigin::fixed(
        httpResponse(body, "HTTP/1.1 200 OK",
                     "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Thu, 31 Dec 2037 23:59:59 GMT\r\n"));
}

TEST(Workers, MasterHoldsThePidFileAndStartsEachWorker) {
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_EQ(proxy.cacheFile("marrowfen.pid"), std::to_string(proxy.pid()));
    EXPECT_TRUE(waitForWorkers(proxy.pid(), kWorkers));
    EXPECT_NE(proxy.serverStderr().find("with 4 workers"), std::string::npos) << proxy.serverStderr();
}

struct WorkersSetting {
    const char* name;
    const char* value;
    int children;  // -1: one per core this machine lets the test run on
    bool bad;
};
void PrintTo(const WorkersSetting& tc, std::ostream* os) { *os << tc.name; }

class WorkersValue : public ::testing::TestWithParam<WorkersSetting> {};

TEST_P(WorkersValue, SetsTheNumberOfProcesses) {
    const WorkersSetting& t = GetParam();
    ProxyServer proxy(std::string("<?php $c = array('workers' => '") + t.value +
                      "', 'pid_file' => 'marrowfen.pid'); ?>");
    if (t.bad) proxy.expectLog("Bad workers value: ");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    size_t expected = static_cast<size_t>(t.children);
    if (t.children < 0) {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
        expected = static_cast<size_t>(std::min(CPU_COUNT(&cores), 64));
        if (expected == 1) expected = 0;
    }
    EXPECT_TRUE(waitForWorkers(proxy.pid(), expected)) << childrenOf(proxy.pid()).size();
    if (t.bad) {
        EXPECT_TRUE(proxy.waitForLog("Bad workers value: "));
    }
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("served")));
    EXPECT_NE(get(proxy.port(), origin.url("/")).find("served"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Values, WorkersValue,
                         ::testing::Values(WorkersSetting{"One", "1", 0, false}, WorkersSetting{"Two", "2", 2, false},
                                           WorkersSetting{"Auto", "auto", -1, false},
                                           WorkersSetting{"Zero", "0", 0, true},
                                           WorkersSetting{"PastTheMost", "65", 0, true},
                                           WorkersSetting{"Word", "many", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way to stop reaches the master, which ends every worker and then
// itself, saving the counts of all of them.
struct StopWay {
    const char* name;
    int how;  // 0: SIGTERM to the master, 1: -shutdown, 2: /shutdown
};
void PrintTo(const StopWay& tc, std::ostream* os) { *os << tc.name; }

class WorkersStop : public ::testing::TestWithParam<StopWay> {};

TEST_P(WorkersStop, EndsMasterAndWorkersInOrder) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("x")));
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_TRUE(waitForWorkers(proxy.pid(), kWorkers));
    std::vector<pid_t> workers = childrenOf(proxy.pid());
    for (int i = 0; i < kSpread; i++) ASSERT_EQ(statusOf(get(proxy.port(), origin.url("/a"))), "HTTP/1.1 200 OK");

    switch (GetParam().how) {
    case 0:
        kill(proxy.pid(), SIGTERM);
        break;
    case 1: {
        CommandResult r = proxy.runBinary({"-shutdown", std::to_string(proxy.port())});
        EXPECT_EQ(r.status, 0) << r.err;
        break;
    }
    default:
        EXPECT_NE(get(proxy.port(), "http://marrowfen/shutdown").find("Shutting down proxy"), std::string::npos);
    }
    EXPECT_EQ(proxy.waitExit(), 0);
    for (pid_t w : workers) EXPECT_TRUE(waitFor([&] { return kill(w, 0) != 0; })) << "worker " << w << " lives on";
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.pid"));
    EXPECT_EQ(savedRequests(proxy), kSpread);
}

INSTANTIATE_TEST_SUITE_P(Ways, WorkersStop,
                         ::testing::Values(StopWay{"Term", 0}, StopWay{"ShutdownOption", 1},
                                           StopWay{"ShutdownCommand", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Workers, KilledWorkerIsStartedAgainWithOneLogLine) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("alive")));
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_TRUE(waitForWorkers(proxy.pid(), kWorkers));
    std::vector<pid_t> before = childrenOf(proxy.pid());
    kill(before[1], SIGKILL);
    EXPECT_TRUE(proxy.waitForLog("ended by signal 9; starting it again"));
    EXPECT_TRUE(waitFor([&] {
        std::vector<pid_t> now = childrenOf(proxy.pid());
        return now.size() == kWorkers && std::find(now.begin(), now.end(), before[1]) == now.end();
    }));
    // The new worker took over the old one's socket: no connection is lost.
    for (int i = 0; i < kSpread; i++) EXPECT_NE(get(proxy.port(), origin.url("/")).find("alive"), std::string::npos);
    std::string log = proxy.errorLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The counts of every worker, summed on the page, in server.info, and
// again after a restart that reads the file.
TEST(Workers, StatisticsAreTheSumOfAllWorkers) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("counted")));
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    for (int i = 0; i < kSpread; i++) ASSERT_EQ(statusOf(get(proxy.port(), origin.url("/c"))), "HTTP/1.1 200 OK");
    // Whichever worker answers: each asks on a connection of its own.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(statsValue(proxy.port(), "Total,Total requests"), kSpread);
        EXPECT_EQ(statsValue(proxy.port(), "Total,Total bytes"),
                  static_cast<long long>(kSpread * httpResponse("counted").size()));
    }
    ASSERT_EQ(proxy.stop(), 0);
    EXPECT_EQ(savedRequests(proxy), kSpread);

    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_EQ(statusOf(get(proxy.port(), origin.url("/c"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(statsValue(proxy.port(), "Total,Total requests"), kSpread + 1);
}

// A copy one worker wrote is served by the others: one request reaches the
// origin however many connections ask.
TEST(Workers, CopyWrittenByOneWorkerIsServedByAll) {
    StandInOrigin origin(cacheable("shared copy"));
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_NE(get(proxy.port(), origin.url("/copy")).find("shared copy"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return proxy.accessLog().find("\twrite\t") != std::string::npos; }));
    for (int i = 0; i < kSpread; i++)
        EXPECT_NE(get(proxy.port(), origin.url("/copy")).find("shared copy"), std::string::npos);
    EXPECT_EQ(origin.requestCount(), 1);
    std::string log = proxy.stopAndReadAccessLog();
    size_t hits = 0;
    for (size_t at = 0; (at = log.find("\tunexpired\t", at)) != std::string::npos; at++) hits++;
    EXPECT_EQ(hits, static_cast<size_t>(kSpread));
}

// A copy one worker replaces is the one every worker serves next, though
// each held the old one in memory.
TEST(Workers, ReplacedCopyReplacesWhatEveryWorkerHeldInMemory) {
    std::atomic<int> version{1};
    StandInOrigin origin(
        [&](const std::string& request) { return cacheable("copy " + std::to_string(version.load()))(request); });
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_NE(get(proxy.port(), origin.url("/copy")).find("copy 1"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return proxy.accessLog().find("\twrite\t") != std::string::npos; }));
    // Each worker reads the file once and then holds it.
    for (int i = 0; i < 2 * kSpread; i++)
        ASSERT_NE(get(proxy.port(), origin.url("/copy")).find("copy 1"), std::string::npos);

    version = 2;
    std::string fresh = e2e::exchange(proxy.port(), "GET " + origin.url("/copy") +
                                                        " HTTP/1.1\r\nHost: x\r\nCache-Control: max-age=0\r\n"
                                                        "Connection: close\r\n\r\n");
    ASSERT_NE(fresh.find("copy 2"), std::string::npos) << fresh;
    ASSERT_TRUE(waitFor([&] {
        std::string log = proxy.accessLog();
        return log.find("\twrite\t") != log.rfind("\twrite\t");
    }));
    for (int i = 0; i < kSpread; i++)
        EXPECT_NE(get(proxy.port(), origin.url("/copy")).find("copy 2"), std::string::npos);
}

// SIGHUP reaches every worker even when the file's time did not change; a
// broken file then keeps the last good configuration in all of them.
TEST(Workers, HangUpReloadsEveryWorker) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("reachable")));
    ProxyServer proxy(workersConfig(kWorkers));
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_TRUE(waitForWorkers(proxy.pid(), kWorkers));
    std::string config = proxy.cacheDir() + "/config.php";
    struct stat before {};
    ASSERT_EQ(stat(config.c_str(), &before), 0);
    auto rewrite = [&](const std::string& text) {
        writeFile(config, text);
        timeval times[2] = {{before.st_mtime, 0}, {before.st_mtime, 0}};
        ASSERT_EQ(utimes(config.c_str(), times), 0);
    };
    auto allRefused = [&] {
        for (int i = 0; i < kSpread; i++)
            if (statusOf(get(proxy.port(), origin.url("/"))).find(" 403 ") == std::string::npos) return false;
        return true;
    };

    // Loopback targets closed again: every worker refuses the origin.
    rewrite(workersConfig(kWorkers, ", 'loopbackTargets' => ''"));
    kill(proxy.pid(), SIGHUP);
    EXPECT_TRUE(waitFor(allRefused));

    rewrite(workersConfig(kWorkers, ", 'loopbackTargets' => '127.0.0.0/8', 'port' => '1"));
    proxy.expectLog("keeping the last good configuration");
    kill(proxy.pid(), SIGHUP);
    EXPECT_TRUE(proxy.waitForLog("keeping the last good configuration"));
    EXPECT_TRUE(allRefused());
    EXPECT_EQ(childrenOf(proxy.pid()).size(), static_cast<size_t>(kWorkers));
    // Said once for the server, by the master, not once per worker.
    std::string log = proxy.errorLog();
    size_t said = 0;
    for (size_t at = 0; (at = log.find("keeping the last good configuration", at)) != std::string::npos; at++) said++;
    EXPECT_EQ(said, 1u) << log;
}

std::string memberConfig(int peerPort, int workers, const HomeBase& home) {
    return "<?php $c = array('anonProxy' => '1', 'anonPort' => '" + std::to_string(peerPort) +
           "', 'anonProxyHomeBase' => '" + home.prefix() + "', 'workers' => '" + std::to_string(workers) + "'); ?>";
}

// Registrations of the member on that peer port that the home base answered.
int registrations(const HomeBase& home, int peerPort) {
    std::string log = home.log(), line = "[200]: GET /anon.php?port=" + std::to_string(peerPort) + "&";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
}

// The master registers for the whole server, once; every worker answers the
// home base's check with the master's keys and lists the members it learnt.
TEST(Workers, PeerNetworkRegistersOnceAndEveryWorkerFollows) {
    HomeBase home;
    home.set("HOMEBASE_RATE_LIMIT", "30");
    ASSERT_TRUE(home.createDatabase());
    ASSERT_TRUE(home.start()) << home.log();
    int peerA = freePort(), peerB = freePort();
    ProxyServer a(memberConfig(peerA, kWorkers, home)), b(memberConfig(peerB, 1, home));
    a.leaveFrom("127.0.0.2");
    b.leaveFrom("127.0.0.3");
    ASSERT_TRUE(a.start()) << a.serverStderr();
    ASSERT_TRUE(waitFor([&] { return registrations(home, peerA) >= 1; })) << home.log();
    ASSERT_TRUE(b.start()) << b.serverStderr();
    ASSERT_TRUE(waitFor([&] { return registrations(home, peerB) >= 1; })) << home.log();
    EXPECT_EQ(registrations(home, peerA), 1) << home.log();

    // Asked on any worker, the master registers again and learns of b; its
    // first registration may still be finishing after the home base has it.
    EXPECT_TRUE(waitFor([&] {
        return get(a.port(), "http://marrowfen/registerProxy").find("200 Proxy registration started") !=
               std::string::npos;
    }));
    ASSERT_TRUE(waitFor([&] { return registrations(home, peerA) >= 2; })) << home.log();
    std::string listed = "Anon Proxy,127.0.0.3:" + std::to_string(peerB) + ",";
    std::string last;
    auto everyWorkerKnows = [&] {
        for (int i = 0; i < kSpread; i++) {
            last = get(a.port(), "http://marrowfen/stats");
            if (last.find("\nAnon Proxy,0,ok,") == std::string::npos || last.find(listed) == std::string::npos)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(waitFor(everyWorkerKnows)) << last << home.log();
}

// Keep-alive load from several threads, each its own connections: answers
// read by their length.
long runLoad(int port, const std::string& request, int threads, long total) {
    std::atomic<long> next{0}, done{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            int fd = -1;
            std::string pending, response;
            while (next.fetch_add(1) < total) {
                if (fd < 0) fd = connectTo(port);
                if (fd < 0 || !sendAll(fd, request) || !readMessage(fd, pending, response)) {
                    if (fd >= 0) close(fd);
                    fd = -1;
                    pending.clear();
                    continue;
                }
                done++;
            }
            if (fd >= 0) close(fd);
        });
    }
    for (std::thread& t : pool) t.join();
    return done.load();
}

// Eight workers append to one access log while the master rotates it by
// size and SIGUSR1 asks for more rotations: every line whole, none lost.
TEST(Workers, AccessLogLinesStayWholeAndCounted) {
    constexpr long kRequests = 1000000;
    StandInOrigin origin(cacheable("hit"));
    ProxyServer proxy("<?php $c = array('workers' => '8', 'maxLogFileSize' => '8000000', 'maxLogRotate' => '99'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string url = origin.url("/log-line");
    ASSERT_NE(get(proxy.port(), url).find("hit"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return proxy.accessLog().find("\twrite\t") != std::string::npos; }));

    std::atomic<bool> loading{true};
    std::thread reopener([&] {
        while (loading) {
            kill(proxy.pid(), SIGUSR1);
            std::this_thread::sleep_for(300ms);  // pacing of the load's side, not a wait for the server
        }
    });
    long answered = runLoad(proxy.port(), "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n", 16, kRequests);
    loading = false;
    reopener.join();
    EXPECT_EQ(answered, kRequests);
    ASSERT_EQ(proxy.stop(60s), 0);

    long lines = 0, broken = 0, files = 0;
    std::string firstBroken;
    std::vector<std::string> names = {"access.log"};
    for (int i = 0; i <= 99; i++) names.push_back("access.log." + std::to_string(i));
    for (const std::string& name : names) {
        if (!fileExists(proxy.cacheDir() + "/" + name)) continue;
        files++;
        std::string text = proxy.cacheFile(name);
        if (!text.empty() && text.back() != '\n') broken++;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            lines++;
            bool whole = std::count(line.begin(), line.end(), '\t') == 9 &&
                         line.find("\t200\tGET\t") != std::string::npos && line.size() > url.size() &&
                         line.compare(line.size() - url.size(), url.size(), url) == 0;
            if (!whole && broken++ == 0) firstBroken = name + ": " + line;
        }
    }
    EXPECT_EQ(broken, 0) << firstBroken;
    EXPECT_EQ(lines, kRequests + 1);
    EXPECT_GT(files, 2);
}

}  // namespace
}  // namespace e2e
