/*
 * Runs the built daemon as a child process in a temporary directory and plays the clients and
 * origin servers around it. A ProxyServer lays down configuration, hosts and clock files, start()
 * forks and waits until that very process accepts connections, and stop() or the destructor ends
 * it. Error-log messages that a test has not announced through expectLog() or waitForLog() become
 * test failures at the next start and at destruction. A StandInOrigin listens from its constructor
 * on, with one accepting thread and one thread per connection, which share the request list and
 * the open descriptors under mutex_. The helpers that read from sockets work against time limits,
 * so a silent peer fails a test instead of hanging it.
 */
#include "e2e/support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#ifndef MARROWFEN_BINARY
#error "MARROWFEN_BINARY must name the built daemon"
#endif
#ifndef E2E_SOURCE_ADDRESS_LIBRARY
#error "E2E_SOURCE_ADDRESS_LIBRARY must name the preload library of tests/e2e/support/preload"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A death by signal becomes 128 plus its number, as shells report it: SIGKILL, which is 9, gives
// 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// The pointers lead into the strings of argv, so argv has to stay alive and unchanged until the
// exec. The closing null is what exec takes as the end of the list.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for the child up to the deadline; -1 while it still runs.
int waitChild(pid_t pid, Clock::time_point deadline) {
    // The result is -2 if the child still runs at the deadline and -1 if waitpid fails. A deadline
    // of now gives a single check without sleeping. Success reaps the child, so callers must
    // forget the pid afterwards.
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) return decodeStatus(raw);
        if (r < 0) return -1;
        if (Clock::now() >= deadline) return -2;
        usleep(5000);
    }
}

// What every start writes: no pid file is configured (the reason shown is
// whatever errno held). And a peer that left while the daemon still sent or
// read: a test's client or origin may close at any moment of an exchange,
// and whether the daemon was still busy with it then is a matter of timing.
const char* const kAlwaysLogged[] = {
    "Cannot open pid file: (null) (",
    "problem sending data: Broken pipe",
    "problem sending data: Connection reset by peer",
    // The same over TLS: the peer closed without its close notification.
    "problem reading ssl data: error:00000005:lib(0)::reason(5)",
};

bool peerLeftMidRead(const std::string& message) {
    // Position 8 is the colon behind the eight digits of the time, so the text must open the
    // message: "0123abcd:problem reading: " matches, the same words further in do not.
    return message.find(":problem reading: ") == 8 && message.ends_with(", Connection reset by peer");
}

// An error-log message begins with its time: eight hexadecimal digits and a colon.
bool startsMessage(const std::string& line) {
    // The length test comes first because it guards line[8]. The digits are taken as unsigned char
    // since isxdigit is undefined for negative values.
    return line.size() > 8 && line[8] == ':' &&
           std::all_of(line.begin(), line.begin() + 8, [](unsigned char ch) { return isxdigit(ch) != 0; });
}

// A result other than 0 makes nftw stop, so one entry that cannot be removed ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

sockaddr_in loopback(const std::string& addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

// addr:port of either family (IPv6 when addr has a ':'); its length.
socklen_t socketAddress(const std::string& addr, int port, sockaddr_storage* out) {
    *out = sockaddr_storage{};
    // Callers must pass the returned length to bind or connect, not the size of the larger
    // sockaddr_storage.
    if (addr.find(':') == std::string::npos) {
        sockaddr_in a = loopback(addr, port);
        memcpy(out, &a, sizeof a);
        return sizeof a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    return sizeof *a;
}

// Length of a complete message at the start of `data` (head and
// Content-Length body), or 0 when more bytes are needed.
size_t messageLength(const std::string& data) {
    // The head may end with CRLF CRLF or with two bare line feeds; whichever comes first counts,
    // and sep remembers its length.
    size_t headEnd = data.find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = data.find("\n\n");
    if (lf != std::string::npos && (headEnd == std::string::npos || lf < headEnd)) {
        headEnd = lf;
        sep = 2;
    }
    if (headEnd == std::string::npos) return 0;
    size_t bodyStart = headEnd + sep;
    std::string head = data.substr(0, headEnd);
    // Header names are matched without regard to case. This lowers a copy, so the message handed
    // out keeps its spelling.
    for (auto& ch : head) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    size_t length = 0;
    // The leading line feed ties the match to the start of a line, so a header such as
    // X-Content-Length does not count. Without the header the message ends with its head.
    size_t at = head.find("\ncontent-length:");
    // 16 is the length of the searched text, and strtoul skips the space behind it. For "HTTP/1.1
    // 200 OK", "Content-Length: 5" and the body "hello", the head ends at 34, the body starts at
    // 38 and the result is 43.
    if (at != std::string::npos) length = strtoul(head.c_str() + at + 16, nullptr, 10);
    if (data.size() < bodyStart + length) return 0;
    return bodyStart + length;
}

// Whether process pid holds a socket listening on the port. A port found
// free may be taken by another test's daemon before ours binds it: then
// that one accepts, and only the owner of the socket tells them apart.
bool listensOn(pid_t pid, int port) {
    // The listening sockets on this port, spelled as the links in /proc/<pid>/fd spell them, so
    // that both can be compared as text.
    std::vector<std::string> sockets;
    // The main port is one socket for both families: it shows in tcp6.
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(name);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            size_t colon = local.find(':');
            // State 0A is a listening socket; connections that merely use the port are passed
            // over.
            if (state != "0A" || colon == std::string::npos) continue;
            // The port is hexadecimal behind the colon: 0100007F:1F90 is port 8080.
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) sockets.push_back("socket:[" + inode + "]");
        }
    }
    if (sockets.empty()) return false;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[64];
        // readlink adds no closing zero, so one byte is kept free for it. A target cut at 63
        // characters does no harm, since the socket names sought are shorter.
        ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::find(sockets.begin(), sockets.end(), target) != sockets.end()) found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

// The condition runs at least once, and once more after the deadline, so a change during the last
// sleep still counts. It may run many times and has to bear that.
bool waitFor(const std::function<bool()>& condition, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return condition();
        usleep(10000);
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, Millis timeout, const std::string& input) {
    CommandResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the child from inheriting the spare pipe ends. Holding the writing end
    // of its own input, it would never see that input end. dup2 clears the flag on descriptors 0
    // to 2.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return result;
    auto args = cArgs(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execvp(args[0], args.data());
        // Reached only when the exec failed; 127 is the shell's code for a command not found.
        // _exit leaves the test process's copied buffers and exit handlers alone.
        _exit(127);
    }
    // The child's ends must go here too: while the parent held a writing end, reading the output
    // would never reach its end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    // A child may exit without reading its input, and the write below must not kill the test
    // process. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t ignored = write(inPipe[1], input.data(), input.size());
        (void)ignored;
    }
    close(inPipe[1]);

    // Read until the child has exited and its pipes are drained; a daemon it
    // left behind may hold the pipes open much longer.
    auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int raw = 0;
    bool exited = false;
    for (;;) {
        // The exit is looked for before the poll. Whatever the child wrote is in the pipes by
        // then, and the rounds that follow pick it up.
        if (!exited && waitpid(pid, &raw, WNOHANG) == pid) exited = true;
        if (!exited && Clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            exited = true;
        }
        // While the child runs, ten milliseconds at most pass between two looks at it. After its
        // exit nothing is waited for.
        int n = poll(fds, 2, exited ? 0 : 10);
        if (n < 0 && errno != EINTR) break;
        bool got = false;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
                got = true;
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe drops out while the other is
                // still read.
                fds[i].fd = -1;
            }
        }
        // The child is gone and a whole round brought nothing: the pipes are drained, even if
        // another process still holds them open.
        if (exited && !got) break;
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    // Needed only when poll failed and broke the loop early; otherwise the child has been reaped.
    if (!exited) waitpid(pid, &raw, 0);
    result.status = decodeStatus(raw);
    return result;
}

// A port handed out here is bound only later. The system's own choice of a
// free port comes from the range that outgoing connections take their local
// ports from, so a connect of a test running beside may take it meanwhile:
// pick at random below that range instead.
int freePort() {
    // Linux's usual lower bound, which stays in place if the file cannot be opened.
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    // The process id is mixed into the seed so that test processes running side by side draw
    // different ports.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    // With fewer than about a thousand ports between 10000 and the range, the search is skipped
    // and the system's choice below is taken.
    for (int attempt = 0; attempt < 200 && low > 11024; attempt++) {
        int port = std::uniform_int_distribution<int>(10000, low - 1)(pick);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Binding to the wildcard address finds the port taken if any local IPv4 address uses it.
        sockaddr_in a = loopback("0.0.0.0", port);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    // Port 0 leaves the choice to the system, and getsockname tells what it chose. The result is
    // -1 if that fails too.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback("0.0.0.0", 0);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A file that cannot be opened gives an empty string and no error; advanceClock counts on that for
// processes that have just ended.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL a peer that has left would raise SIGPIPE; this way the caller gets
        // false. send may take just a part, so the loop goes on from there.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readMessage(int fd, std::string& pending, std::string& message, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looks at the leftovers before reading: two messages that arrived together are returned
        // by two calls, the second without touching the socket. The caller therefore keeps one
        // pending string per connection.
        if (size_t n = messageLength(pending)) {
            message = pending.substr(0, n);
            pending.erase(0, n);
            return true;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        // On a time-out message is left as it was and pending keeps the partial data, so a later
        // call can go on.
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            message = pending;  // what came before the end of stream
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

// The limit applies to each pause and starts anew with every piece, unlike that of readBytes,
// which covers the whole call. The total may pass wanted, since each read takes up to 64 KiB.
void readUpTo(int fd, std::string& total, size_t wanted, Millis silence) {
    while (total.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(silence.count())) != 1) return;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        total.append(buf, static_cast<size_t>(n));
    }
}

std::string readBytes(int fd, size_t n, Millis timeout) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        // Takes no byte beyond n, so a test can read a reply in parts and find what follows still
        // in the socket.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

int connectTo(int port, const std::string& toAddr, const std::string& fromAddr) {
    sockaddr_storage to{};
    socklen_t toLength = socketAddress(toAddr, port, &to);
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!fromAddr.empty()) {
        sockaddr_storage from{};
        // Port 0 fixes the source address alone and lets the system pick the port. Both addresses
        // must be of the same family, as the socket was made for the target's.
        socklen_t fromLength = socketAddress(fromAddr, 0, &from);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), fromLength) != 0) {
            close(fd);
            return -1;
        }
    }
    // The -1 is an expected result for some callers: it shows that nobody listens any more.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, so a connection that is kept open costs the full timeout. closed
// tells the two endings apart, and a failed connect returns an empty string with closed false.
std::string exchange(int port, const std::string& bytes, Millis timeout, const std::string& fromAddr, bool* closed) {
    if (closed) *closed = false;
    int fd = connectTo(port, "127.0.0.1", fromAddr);
    if (fd < 0) return "";
    // The result is not looked at: a server may answer and close before it has taken everything,
    // and that answer is still wanted.
    sendAll(fd, bytes);
    std::string got;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

// Each extra header must bring its own line end, as in "Cache-Control: no-store\r\n", because the
// blank line is added right behind them.
std::string httpResponse(const std::string& body, const std::string& statusLine, const std::string& extraHeaders) {
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// ---- ProxyServer ----

ProxyServer::ProxyServer(const std::string& config) {
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char templ[] = "/tmp/marrowfen-e2e-XXXXXX";
    if (!mkdtemp(templ)) abort();
    dir_ = templ;
    mkdir(cacheDir().c_str(), 0755);
    if (symlink(MARROWFEN_BINARY, binary().c_str()) != 0) abort();
    writeConfig(config);
    writeCacheFile("startWanted.txt", "");
    // The daemon's clock offset, eight bytes, writable by the owner only.
    int64_t zero = 0;
    writeFile(clockFile(), std::string(reinterpret_cast<const char*>(&zero), sizeof zero));
    chmod(clockFile().c_str(), 0600);
}

void ProxyServer::ping() {
    std::string reply = exchange(port_, "GET http://marrowfen/ping HTTP/1.0\r\n\r\n", 10s);
    EXPECT_NE(reply.find("pinged"), std::string::npos) << reply;
}

// The ping makes sure that the daemon has answered a request at the old time before the time
// jumps.
void ProxyServer::pingThenAdvanceClock(Millis by) {
    ping();
    advanceClock(by);
}

void ProxyServer::advanceClock(Millis by) {
    // Advances add up: 6 seconds and then 4 leave 10000 in the file.
    clockOffsetMs_ += by.count();
    int fd = open(clockFile().c_str(), O_WRONLY);
    // Overwrites the value in place; writeFile would truncate first and leave the file empty for a
    // moment under a running daemon.
    ssize_t written = fd >= 0 ? pwrite(fd, &clockOffsetMs_, sizeof clockOffsetMs_, 0) : -1;
    if (fd >= 0) close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(sizeof clockOffsetMs_)) << "cannot write " << clockFile();
    // Each waiting loop learns that the time moved: the daemon, or a master
    // and its workers; only a process that takes the signal gets it.
    if (pid_ <= 0) return;
    std::vector<pid_t> pids = {pid_};
    // Lists the direct children of the main thread; a child's own children are not reached.
    std::istringstream children(
        readFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    for (pid_t child; children >> child;) pids.push_back(child);
    for (pid_t pid : pids) {
        std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigCgt:");
        // The process ended in between and its status file could not be read.
        if (at == std::string::npos) continue;
        // A hexadecimal mask in which signal n has bit n - 1. The test matters because SIGUSR2
        // ends a process that has no handler for it.
        unsigned long long caught = std::stoull(status.substr(at + 7), nullptr, 16);
        if (caught & (1ULL << (SIGUSR2 - 1))) kill(pid, SIGUSR2);
    }
}

ProxyServer::~ProxyServer() {
    // Stopping first brings messages from the shutdown into the check, and the directory may go
    // only after the log has been read.
    if (pid_ > 0) stop();
    checkErrorLog();
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
    // FTW_PHYS treats the link to the daemon's binary as a link.
    nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void ProxyServer::addHost(const std::string& name, const std::string& addr) { hosts_[name] = addr; }

void ProxyServer::writeConfig(const std::string& text) {
    // The stand-in origins live on 127.0.0.2 and above, which the daemon
    // refuses unless told otherwise. In front, on the first line, so that the
    // test's own text reads (and numbers its lines) as written.
    std::string opened = "'loopbackTargets' => '127.0.0.0/8', ";
    bool named =
        text.find("'loopbackTargets'") != std::string::npos || text.find("\"loopbackTargets\"") != std::string::npos;
    writeCacheFile("config.php", named ? text : opened + text);
}

void ProxyServer::writeCacheFile(const std::string& name, const std::string& content) {
    writeFile(cacheDir() + "/" + name, content);
}

std::string ProxyServer::cacheFile(const std::string& name) const { return readFile(dir_ + "/cache/" + name); }

bool ProxyServer::waitForLog(const std::string& text, Millis timeout) {
    // Registered before the wait, so that a message arriving after the time-out is not reported a
    // second time as unexpected.
    expectLog(text);
    return waitFor([&] { return errorLog().find(text) != std::string::npos; }, timeout);
}

bool ProxyServer::start(const std::vector<std::string>& extraArgs) {
    // Judges what earlier runs have logged before this one adds to it.
    checkErrorLog();
    ran_ = true;
    stopped_ = false;
    bool ownPort = fixedPort_ == 0;
    port_ = ownPort ? freePort() : fixedPort_;
    // A fixed port holds for one start; the next picks a free one unless it is set again.
    fixedPort_ = 0;
    std::vector<std::string> argv = {binary(), std::to_string(port_)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto args = cArgs(argv);

    std::string hostsFile = dir_ + "/hosts";
    if (!hosts_.empty()) {
        std::string text = "127.0.0.1 localhost\n";
        for (const auto& [name, addr] : hosts_) text += addr + " " + name + "\n";
        writeFile(hostsFile, text);
    }
    std::string outName = dir_ + "/stdout.txt", errName = dir_ + "/stderr.txt";
    bool privateHosts = !hosts_.empty();

    pid_ = fork();
    if (pid_ == 0) {
        int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (privateHosts) {
            // Only this process sees the test's hosts file.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                _exit(126);
        }
        if (!sourceAddr_.empty()) {
            // Set after the fork, so the variables reach the daemon and not the test process.
            setenv("LD_PRELOAD", E2E_SOURCE_ADDRESS_LIBRARY, 1);
            setenv("E2E_SOURCE_ADDRESS", sourceAddr_.c_str(), 1);
            // The sanitizer runtime then no longer comes first, which is fine.
            const char* asan = getenv("ASAN_OPTIONS");
            std::string options =
                std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        setenv("MARROWFEN_TEST_CLOCK", clockFile().c_str(), 1);
        if (fileLimit_ > 0) {
            // Soft and hard limit are set alike, which keeps an unprivileged daemon from raising
            // its own.
            rlimit lim{static_cast<rlim_t>(fileLimit_), static_cast<rlim_t>(fileLimit_)};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
        }
        // The exit codes tell which step of the child failed: 125 the file limit, 126 the hosts
        // mount, 127 the exec.
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid_ < 0) return false;

    bool busy = false;
    std::string busyLine = "waiting for port " + std::to_string(port_) + " to become available: ";
    bool up = waitFor(
        [&] {
            // Returning true here only ends the wait. pid_ is now -1, so running() below makes
            // start() report the failure.
            int st = waitChild(pid_, Clock::now());
            if (st != -2) {  // exited: stop waiting
                status_ = st;
                pid_ = -1;
                return true;
            }
            // Ownership of the socket is checked before connecting, since another daemon on the
            // same port would accept just as well.
            if (listensOn(pid_, port_)) {
                int fd = connectTo(port_);
                if (fd < 0) fd = connectTo(port_, "::1");  // a listenAddress of ::1
                if (fd < 0) return false;
                close(fd);
                return true;
            }
            // The free port we picked was taken meanwhile: another one is tried.
            busy = ownPort && errorLog().find(busyLine) != std::string::npos;
            return busy;
        },
        20s);
    // The log is emptied because the next start() begins with checkErrorLog(), which would report
    // the message about the busy port. fixedPort_ is 0 here, so the retry draws a new port.
    if (busy) {
        stop();
        writeFile(cacheDir() + "/marrowfen.log", "");
        return start(extraArgs);
    }
    if (!up || !running()) return false;
    return true;
}

bool ProxyServer::running() {
    if (pid_ <= 0) return false;
    // One look without waiting. If the child has ended, this reaps it and keeps its status for a
    // later stop().
    int st = waitChild(pid_, Clock::now());
    if (st == -2) return true;
    status_ = st;
    pid_ = -1;
    return false;
}

int ProxyServer::waitExit(Millis limit) {
    if (pid_ <= 0) return status_;
    int st = waitChild(pid_, Clock::now() + limit);
    // The process is still there, so pid_ stays set; stop() uses that to tell this -1 from a
    // recorded status.
    if (st == -2) return -1;
    status_ = st;
    pid_ = -1;
    return st;
}

int ProxyServer::stop(Millis limit) {
    stopped_ = true;
    // A second stop is harmless and returns the status of the first.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = waitExit(limit);
    // SIGTERM did not end it within the limit. The forced end yields 137, so a test that expects 0
    // still fails.
    if (st == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        st = waitExit(limit);
    }
    return st;
}

void ProxyServer::expectLog(const std::string& text) {
    std::lock_guard<std::mutex> g(expectedMutex_);
    // checkErrorLog() compares messages without their final line end, so a text registered with
    // one would not match.
    expectedLines_.push_back(text.ends_with('\n') ? text.substr(0, text.size() - 1) : text);
}

void ProxyServer::checkErrorLog() {
    // Before the first run there is nothing to judge.
    if (!ran_) return;
    std::lock_guard<std::mutex> g(expectedMutex_);
    std::string unexpected;
    auto check = [&](const std::string& message) {
        auto within = [&](const std::string& text) { return message.find(text) != std::string::npos; };
        if (message.empty() || std::any_of(std::begin(kAlwaysLogged), std::end(kAlwaysLogged), within) ||
            peerLeftMidRead(message) || std::any_of(expectedLines_.begin(), expectedLines_.end(), within) ||
            std::find(reportedLines_.begin(), reportedLines_.end(), message) != reportedLines_.end())
            return;
        // Each check reads the log from its beginning, so messages already reported are remembered
        // and do not fail the test again.
        reportedLines_.push_back(message);
        unexpected += "  " + message + "\n";
    };
    std::istringstream log(errorLog());
    std::string message;
    for (std::string line; std::getline(log, line);) {
        // A message is complete only when the next one begins. The first call therefore passes an
        // empty text, which check() skips, and the last message is checked after the loop. Lines
        // without a time are joined to the message above them.
        if (startsMessage(line)) {
            check(message);
            message = line;
        } else {
            message += (message.empty() ? "" : "\n  ") + line;
        }
    }
    check(message);
    if (!unexpected.empty())
        ADD_FAILURE() << "unexpected messages in " << cacheDir() << "/marrowfen.log:\n" << unexpected;
}

std::string ProxyServer::stopAndReadAccessLog() {
    int status = stop();
    // The failure does not end the function, so the caller still gets the log to show.
    if (status != 0) ADD_FAILURE() << "the daemon's stop ended with status " << status << "\n" << serverStderr();
    return accessLog();
}

CommandResult ProxyServer::runBinary(const std::vector<std::string>& args, Millis timeout) {
    checkErrorLog();
    // From here on the log is checked at the end, even if the daemon is never started in the
    // background.
    ran_ = true;
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, timeout);
}

// ---- StandInOrigin ----

StandInOrigin::StandInOrigin(Responder responder, int hostByte) : responder_(std::move(responder)) { start(hostByte); }

StandInOrigin::StandInOrigin(Script script, int hostByte) : script_(std::move(script)) { start(hostByte); }

StandInOrigin::Responder StandInOrigin::fixed(const std::string& reply, bool close) {
    // The reply is captured by copy because the function outlives the argument it came from.
    return [reply, close](const std::string&) { return OriginReply{reply, close}; };
}

void StandInOrigin::start(int hostByte) {
    address_ = hostByte == kOnIpv6Loopback ? "::1" : "127.0.0." + std::to_string(hostByte);
    sockaddr_storage a{};
    socklen_t len = socketAddress(address_, 0, &a);
    listenFd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Listening starts before the thread does, so a connect right after construction waits in the
    // queue and is not refused.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    // Both families keep the port at the same offset.
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    // The pipe has to exist before the thread starts, as acceptLoop polls it from its first round.
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) abort();
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

StandInOrigin::~StandInOrigin() {
    char b = 1;
    ssize_t ignored = write(stopPipe_[1], &b, 1);
    (void)ignored;
    // Once this thread has ended, neither openFds_ nor workers_ can grow, and both can be walked
    // through.
    acceptThread_.join();
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The shutdown wakes workers blocked in recv. The lock is released before they are joined,
        // because each takes it once more on its way out.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string StandInOrigin::url(const std::string& path) const { return "http://" + hostPort() + path; }

std::string StandInOrigin::hostPort() const {
    bool v6 = address_.find(':') != std::string::npos;
    // An IPv6 address needs brackets to set it off from the port: [::1]:8080.
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

bool hasIpv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = socketAddress("::1", 0, &a);
    // Binding is the test: it fails where the system has no IPv6 or no such address.
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

int StandInOrigin::requestCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(requests_.size());
}

std::vector<std::string> StandInOrigin::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy, which the caller can read while connections add further requests.
    return requests_;
}

bool StandInOrigin::waitForRequests(int n, Millis timeout) {
    // Counts over the origin's whole life, so later waits need a higher n. With a Script nothing
    // is recorded and the wait runs out.
    return waitFor([&] { return requestCount() >= n; }, timeout);
}

void StandInOrigin::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so connections still in the queue are not taken once the
        // stop is asked for.
        if (p[1].revents) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_++;
        std::lock_guard<std::mutex> g(mutex_);
        // Entered before the worker starts, so that the worker finds the descriptor when it
        // removes it.
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void StandInOrigin::serve(int fd) {
    if (script_) {
        // The script works on the bare connection but must leave it open at its end: it is closed
        // below.
        script_(fd);
    } else {
        std::string pending, request;
        for (;;) {
            if (!readMessage(fd, pending, request, 60s)) break;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Recorded before the reply is made, so a test may see the request while its
                // answer is still held back. The lock ends here and a slow responder does not
                // block other connections.
                requests_.push_back(request);
            }
            OriginReply reply = responder_(request);
            if (!sendAll(fd, reply.bytes) || reply.close) break;
        }
    }
    std::lock_guard<std::mutex> g(mutex_);
    // Removal and close happen under one lock. Otherwise the destructor could shut down a number
    // that is already closed or belongs to something else.
    std::erase(openFds_, fd);
    close(fd);
}

}  // namespace e2e
