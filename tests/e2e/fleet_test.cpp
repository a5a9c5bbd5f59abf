// Several proxies behind HAProxy, run with the shipped configuration
// (conf/haproxy-marrowfen.cfg) on test ports: the PROXY header carries each
// client's address to the proxy that serves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHaproxy[] = "/usr/sbin/haproxy";

// The shipped file with the test's port, servers and check interval; every
// other option stays as shipped. Logging goes nowhere (no syslog here).
std::string testConfig(int port, const std::vector<int>& serverPorts) {
    std::istringstream shipped(readFile(std::string(MARROWFEN_SOURCE_DIR) + "/conf/haproxy-marrowfen.cfg"));
    std::string out, line;
    while (std::getline(shipped, line)) {
        size_t start = line.find_first_not_of(' ');
        std::string keyword = start == std::string::npos ? "" : line.substr(start, line.find(' ', start) - start);
        if (keyword == "log" || keyword == "server") continue;
        if (keyword == "bind") line = "    bind 127.0.0.1:" + std::to_string(port);
        if (keyword == "default-server") {
            size_t at = line.find("inter 2s");
            if (at != std::string::npos) line.replace(at, 8, "inter 200ms");
        }
        out += line + "\n";
    }
    // The backend is the file's last section.
    for (size_t i = 0; i < serverPorts.size(); i++)
        out += "    server proxy" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(serverPorts[i]) + "\n";
    return out;
}

// Access-log lines of a client address with a status.
int linesFrom(const std::string& log, const std::string& addr, int status) {
    std::istringstream lines(log);
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        if (line.find("\t" + addr + ":") != std::string::npos &&
            line.find("\t" + std::to_string(status) + "\t") != std::string::npos)
            n++;
    return n;
}

// HAProxy in the foreground in a temporary directory, stopped when it goes.
class Haproxy {
public:
    Haproxy(int port, const std::vector<int>& serverPorts) : port_(port) {
        char dir[] = "/tmp/marrowfen-fleet-XXXXXX";
        if (!mkdtemp(dir)) return;
        dir_ = dir;
        writeFile(dir_ + "/haproxy.cfg", testConfig(port, serverPorts));
        pid_ = fork();
        if (pid_ == 0) {
            std::string log = dir_ + "/haproxy.log";
            if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
            std::string cfg = dir_ + "/haproxy.cfg";
            execl(kHaproxy, kHaproxy, "-db", "-f", cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Haproxy() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    Haproxy(const Haproxy&) = delete;
    Haproxy& operator=(const Haproxy&) = delete;

    int port() const { return port_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log() const { return readFile(dir_ + "/haproxy.log"); }
    std::string config() const { return readFile(dir_ + "/haproxy.cfg"); }

private:
    int port_;
    pid_t pid_ = -1;
    std::string dir_;
};

// Both proxies trust HAProxy, which connects from 127.0.0.1, and block one
// client address.
const char kProxyConfig[] =
    "<?php $config = array('proxyProtocolFrom' => '127.0.0.1',"
    " 'access' => array(array(array('User IP', 'is', '127.0.0.5'), 'Block', ''))); ?>";

class Fleet : public ::testing::Test {
protected:
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("origin body"))};
    ProxyServer first{kProxyConfig};
    ProxyServer second{kProxyConfig};
    std::unique_ptr<Haproxy> haproxy;

    void SetUp() override {
        ASSERT_TRUE(fileExists(kHaproxy)) << "HAProxy is missing: make deps installs it";
        ASSERT_TRUE(first.start()) << first.serverStderr();
        ASSERT_TRUE(second.start()) << second.serverStderr();
        haproxy = std::make_unique<Haproxy>(freePort(), std::vector<int>{first.port(), second.port()});
        ASSERT_TRUE(waitFor([&] { return fetchFrom("127.0.0.6").find("origin body") != std::string::npos; }, 20s))
            << haproxy->log();
    }

    // One request through HAProxy from a client address.
    std::string fetchFrom(const std::string& from) {
        return exchange(haproxy->port(), "GET " + origin.url("/page") + " HTTP/1.0\r\n\r\n", 10s, from);
    }
};

TEST_F(Fleet, RulesAndLogsSeeTheClientAndAStoppedProxyHandsOver) {
    ASSERT_TRUE(haproxy->running()) << haproxy->log();
    // Both proxies take turns; the rule holds on either.
    for (int i = 0; i < 4; i++) {
        EXPECT_THAT(fetchFrom("127.0.0.5"), HasSubstr("403 Access blocked"));
        EXPECT_THAT(fetchFrom("127.0.0.6"), HasSubstr("origin body"));
    }

    std::string firstLog = first.stopAndReadAccessLog();
    // Its clients go to the other proxy, at the latest once the checks
    // have marked it down (two checks 200 ms apart).
    int inARow = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            inARow = fetchFrom("127.0.0.6").find("origin body") != std::string::npos ? inARow + 1 : 0;
            return inARow == 10;
        },
        10s))
        << haproxy->log();
    EXPECT_THAT(fetchFrom("127.0.0.5"), HasSubstr("403 Access blocked"));
    // The checks found the stopped one; the other one, checked as often,
    // answered every check.
    EXPECT_TRUE(waitFor([&] { return haproxy->log().find("proxy1 is DOWN") != std::string::npos; }, 10s))
        << haproxy->log();
    EXPECT_THAT(haproxy->log(), Not(HasSubstr("proxy2 is DOWN")));
    std::string secondLog = second.stopAndReadAccessLog();

    // Each proxy served some; the blocked client and the served one appear
    // under their own addresses, with their statuses.
    EXPECT_GT(linesFrom(firstLog, "127.0.0.5", 403) + linesFrom(firstLog, "127.0.0.6", 200), 0) << firstLog;
    EXPECT_GE(linesFrom(secondLog, "127.0.0.6", 200), 10) << secondLog;
    EXPECT_EQ(linesFrom(firstLog, "127.0.0.5", 403) + linesFrom(secondLog, "127.0.0.5", 403), 5);
    for (const std::string& log : {firstLog, secondLog})
        EXPECT_THAT(log, Not(HasSubstr("\t127.0.0.1:"))) << "HAProxy's own address is never the client";
    EXPECT_TRUE(haproxy->running()) << haproxy->log();
}

}  // namespace
}  // namespace e2e
