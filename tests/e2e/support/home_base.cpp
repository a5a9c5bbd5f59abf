#include "e2e/support/home_base.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef MARROWFEN_SOURCE_DIR
#error "MARROWFEN_SOURCE_DIR must name the source tree"
#endif

namespace e2e {

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Enough workers that a ping-back waiting on a silent member holds up nobody.
constexpr const char kWorkers[] = "4";

}  // namespace

HomeBase::HomeBase(int hostByte) : address_("127.0.0." + std::to_string(hostByte)) {
    char templ[] = "/tmp/marrowfen-homebase-XXXXXX";
    if (!mkdtemp(templ)) abort();
    dir_ = templ;
}

HomeBase::~HomeBase() {
    stop();
    nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string HomeBase::prefix() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::string HomeBase::log() const { return readFile(dir_ + "/server.log"); }

// The log is opened for appending at each start, so text from before a restart also satisfies the
// wait.
bool HomeBase::waitForLog(const std::string& text, Millis timeout) const {
    return waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

bool HomeBase::createDatabase() {
    std::vector<std::string> argv{"env"};
    for (const auto& [name, value] : settings_) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"php", std::string(MARROWFEN_SOURCE_DIR) + "/homebase/bin/create-database.php"});
    if (!settings_.count("HOMEBASE_DATABASE")) argv.push_back(databasePath());
    return runCommand(argv).status == 0;
}

bool HomeBase::start() {
    bool samePort = port_ != 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (!samePort) port_ = freePort();
        std::string listen = address_ + ":" + std::to_string(port_);
        std::string root = std::string(MARROWFEN_SOURCE_DIR) + "/homebase/public";
        std::string logName = dir_ + "/server.log";
        std::map<std::string, std::string> env = settings_;
        env.emplace("HOMEBASE_DATABASE", databasePath());
        pid_t parent = getpid();
        size_t logAtStart = log().size();
        pid_ = fork();
        if (pid_ == 0) {
            // A keeper between the test and the server: the server and its
            // workers form one process group, which the keeper ends when it
            // is told to, when the server exits, or when the test dies.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            sigset_t wake;
            sigemptyset(&wake);
            sigaddset(&wake, SIGTERM);
            sigaddset(&wake, SIGCHLD);
            sigprocmask(SIG_BLOCK, &wake, nullptr);
            pid_t server = fork();
            if (server == 0) {
                sigprocmask(SIG_UNBLOCK, &wake, nullptr);
                setpgid(0, 0);
                int out = open(logName.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                dup2(out, 1);
                dup2(out, 2);
                for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
                setenv("PHP_CLI_SERVER_WORKERS", kWorkers, 1);
                execlp("php", "php", "-S", listen.c_str(), "-t", root.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (server > 0) {
                setpgid(server, server);
                int woken = 0;
                sigwait(&wake, &woken);
                kill(-server, SIGKILL);
                waitpid(server, nullptr, 0);
            }
            _exit(0);
        }
        if (pid_ < 0) return false;
        bool exited = false;
        // Another test's server may own the port we picked: a connect alone
        // would find that one, so wait for PHP to say it listens.
        std::string started = "(http://" + listen + ") started";
        bool up = waitFor(
            [&] {
                int raw = 0;
                if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                    exited = true;
                    return true;
                }
                std::string text = log();
                std::string fresh = text.substr(std::min(logAtStart, text.size()));
                if (fresh.find("Failed to listen on " + listen) != std::string::npos) {
                    exited = true;
                    stop();
                    return true;
                }
                if (fresh.find(started) == std::string::npos) return false;
                int fd = connectTo(port_, address_);
                if (fd < 0) return false;
                close(fd);
                return true;
            },
            20s);
        if (up && !exited) return true;
        if (!exited) stop();
        pid_ = -1;
        // The port was taken meanwhile: another one, or the same once free.
    }
    return false;
}

void HomeBase::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int raw = 0;
    if (!waitFor([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, 10s)) {
        // The last resort when the keeper has not ended within 10 s of its SIGTERM.
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
    // The workers are the keeper's grandchildren: their end shows as the
    // port closing.
    waitFor(
        [&] {
            int fd = connectTo(port_, address_);
            if (fd >= 0) close(fd);
            return fd < 0;
        },
        10s);
}

HttpReply HomeBase::get(const std::string& target, const std::string& fromAddr, const std::string& method,
                        Millis timeout) const {
    HttpReply reply;
    int fd = connectTo(port_, address_, fromAddr);
    if (fd < 0) return reply;
    // HTTP/1.0 without keep-alive makes the server close after its answer, and that close ends the
    // read below.
    sendAll(fd, method + " " + target + " HTTP/1.0\r\nHost: " + address_ + "\r\nContent-Length: 0\r\n\r\n");
    std::string got;
    // With SIZE_MAX as the goal, only the close or a silence of timeout ends the read, so timeout
    // bounds each pause and not the whole answer.
    readUpTo(fd, got, SIZE_MAX, timeout);
    close(fd);
    size_t headEnd = got.find("\r\n\r\n");
    // Without a complete head the reply keeps its default values, just as after a failed connect.
    if (headEnd == std::string::npos) return reply;
    reply.head = got.substr(0, headEnd);
    reply.body = got.substr(headEnd + 4);
    size_t space = reply.head.find(' ');
    // The number follows the first space: "HTTP/1.0 404 Not Found" gives 404.
    if (space != std::string::npos) reply.status = atoi(reply.head.c_str() + space + 1);
    return reply;
}

namespace {

std::string clusterScript() { return std::string(MARROWFEN_SOURCE_DIR) + "/tests/support/postgres-cluster.sh"; }

}  // namespace

PostgresCluster::PostgresCluster() {
    char templ[] = "/tmp/marrowfen-pg-XXXXXX";
    if (!mkdtemp(templ)) abort();
    dir_ = templ;
    CommandResult r = runCommand({clusterScript(), "start", dir_, std::to_string(getpid())}, 120s);
    if (r.status != 0) {
        error_ = r.out + r.err;
        return;
    }
    password_ = readFile(dir_ + "/password");
    while (!password_.empty() && password_.back() == '\n') password_.pop_back();
}

PostgresCluster::~PostgresCluster() { runCommand({clusterScript(), "stop", dir_}, 60s); }

void PostgresCluster::configure(HomeBase& home) const {
    home.set("HOMEBASE_DATABASE", dsn());
    home.set("HOMEBASE_DATABASE_USER", "homebase");
    home.set("HOMEBASE_DATABASE_PASSWORD", password_);
}

}  // namespace e2e
