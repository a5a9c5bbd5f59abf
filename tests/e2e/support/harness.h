#pragma once
// Shared end-to-end harness: runs the built daemon in a temporary program
// directory, stand-in origin servers on 127.0.0.N (N >= 2), and child
// commands without a shell.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Polls the condition until it holds or the time is up; answers its last value.
// The default bound is far above what a loaded sanitizer build needs: it only
// ends the wait for something that is never going to happen.
bool waitFor(const std::function<bool()>& condition, Millis timeout = 30s);

struct CommandResult {
    int status = -1;        // exit status, or 128 + signal
    bool timedOut = false;  // killed after the time limit
    std::string out;
    std::string err;
};

// fork/exec of argv (no shell); standard input gets `input` then end of file.
CommandResult runCommand(const std::vector<std::string>& argv, Millis timeout = 30s, const std::string& input = "");

// A TCP port that was free a moment ago (bound to port 0, then released).
int freePort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Whole-socket helpers for scripted peers.
bool sendAll(int fd, const std::string& bytes);
// Reads one request or response head plus a Content-Length body into
// `request`; bytes beyond it stay in `pending`. Answers false at end of stream.
bool readMessage(int fd, std::string& pending, std::string& request, Millis timeout = 30s);
// Reads from fd until `total` holds at least `wanted` bytes or the peer is
// silent for `silence` or gone.
void readUpTo(int fd, std::string& total, size_t wanted, Millis silence = 10s);
// Wire bytes written as numbers, and a port in network order.
inline std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}
inline std::string port16(int port) { return bytes({port >> 8, port & 0xff}); }

// Reads exactly n bytes; fewer when the peer closes or the time is up.
std::string readBytes(int fd, size_t n, Millis timeout = 20s);
// Whether this machine has ::1 (a CI machine may not): IPv6 tests skip without it.
bool hasIpv6Loopback();
// Connects from `fromAddr` ("" for any) to toAddr:port, either family; -1 on failure.
int connectTo(int port, const std::string& toAddr = "127.0.0.1", const std::string& fromAddr = "");
// Sends bytes to the proxy from `fromAddr` (dotted, "" for any) and reads
// until the peer closes or the time is up; `closed` tells whether it closed.
// A large answer through a loaded sanitizer build can take more than 10 s;
// cut short by the deadline it looked like a fault of the daemon.
std::string exchange(int port, const std::string& bytes, Millis timeout = 30s, const std::string& fromAddr = "",
                     bool* closed = nullptr);

// "HTTP/1.1 200 OK" with Content-Length and the given extra header lines.
std::string httpResponse(const std::string& body, const std::string& statusLine = "HTTP/1.1 200 OK",
                         const std::string& extraHeaders = "");

// The daemon in a temporary program directory:
//   <dir>/marrowfen            symlink to the built binary
//   <dir>/cache/config.php     written by the test
//   <dir>/cache/startWanted.txt
//
// Its error log is checked: a message that neither every start writes nor
// the test expected (expectLog, waitForLog) fails the test, shown in full.
// A message is a line with the time stamp and the lines after it without
// one. The log is read before each start and each runBinary (both empty it)
// and when the object goes.
class ProxyServer {
public:
    explicit ProxyServer(const std::string& config = "");
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Host names the daemon resolves through a private hosts file; applied
    // at start with a private mount namespace (needs root).
    void addHost(const std::string& name, const std::string& addr);

    // Starts the daemon with the port as its bare argument (plus extra
    // arguments) and waits until the port accepts. False when it exited or
    // never accepted.
    bool start(const std::vector<std::string>& extraArgs = {});
    // Makes the next start use this port instead of a free one.
    void usePort(int port) { fixedPort_ = port; }
    // The daemon's connections to loopback addresses leave from this
    // address, as from a machine of its own (from the next start on).
    void leaveFrom(const std::string& addr) { sourceAddr_ = addr; }
    // Starts the daemon with this many descriptors at most (soft and hard).
    void limitOpenFiles(int limit) { fileLimit_ = limit; }
    // SIGTERM, wait for the exit, SIGKILL after the limit. Answers the exit status.
    int stop(Millis limit = 15s);
    // Waits for the daemon to exit by itself; answers its status or -1.
    int waitExit(Millis limit = 15s);
    bool running();
    // Whether the test stopped the daemon since its last start.
    bool stopped() const { return stopped_; }

    // Moves the running daemon's clock forward: every time limit sees the
    // time pass at once (the daemon reads an offset from a file of the test's).
    void advanceClock(Millis by);
    // A ping first: its answer comes after the daemon has taken what was
    // sent to it before (connections, bytes), so their times are set before
    // the clock moves, and a check after a second ping sees what the move did.
    void pingThenAdvanceClock(Millis by);
    // The daemon's wait ends with nothing to do, as when it has waited its
    // five seconds without traffic: its idle work (the cache cleaner) runs.
    void idleMoment() { advanceClock(Millis{0}); }
    void ping();

    // Runs the binary in this program directory with the given arguments.
    CommandResult runBinary(const std::vector<std::string>& args, Millis timeout = 30s);

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    std::string cacheDir() const { return dir_ + "/cache"; }
    std::string binary() const { return dir_ + "/marrowfen"; }

    // Opens 127.0.0.0/8 as loopbackTargets unless the text sets that key (quoted).
    void writeConfig(const std::string& text);
    void writeCacheFile(const std::string& name, const std::string& content);
    std::string cacheFile(const std::string& name) const;
    std::string errorLog() const { return cacheFile("marrowfen.log"); }
    std::string accessLog() const { return cacheFile("access.log"); }
    std::string clockFile() const { return dir_ + "/clock"; }
    std::string serverStdout() const { return readFile(dir_ + "/stdout.txt"); }
    std::string serverStderr() const { return readFile(dir_ + "/stderr.txt"); }
    // Stops the daemon (a failure when it does not end cleanly) and answers
    // its access log. Running, the daemon holds lines back for about half a
    // second; its stop writes them all.
    std::string stopAndReadAccessLog();
    // Error-log messages that contain `text` (a final line feed aside) are expected.
    void expectLog(const std::string& text);
    // Waits until the error log contains `text`; such messages are expected.
    bool waitForLog(const std::string& text, Millis timeout = 30s);

private:
    std::string dir_;
    int port_ = 0;
    int fixedPort_ = 0;
    std::string sourceAddr_;
    int fileLimit_ = 0;
    int64_t clockOffsetMs_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
    bool stopped_ = false;
    std::map<std::string, std::string> hosts_;
    bool ran_ = false;          // the binary ran here: the log is its own
    std::mutex expectedMutex_;  // waitForLog may run on a thread of the test
    std::vector<std::string> expectedLines_;
    std::vector<std::string> reportedLines_;

    // Fails the test on each error-log message not expected and not yet reported.
    void checkErrorLog();
};

struct OriginReply {
    std::string bytes;
    bool close = true;  // close the connection after the reply
};

// A stand-in origin server on 127.0.0.<hostByte>, port 0, one thread per
// connection. Either a responder maps each received request (head and
// Content-Length body) to a reply, or a script takes over the whole socket.
class StandInOrigin {
public:
    using Responder = std::function<OriginReply(const std::string& request)>;
    using Script = std::function<void(int fd)>;

    // A hostByte that puts the origin on ::1 instead.
    static constexpr int kOnIpv6Loopback = -1;
    explicit StandInOrigin(Responder responder, int hostByte = 2);
    explicit StandInOrigin(Script script, int hostByte = 2);
    // Always answers the same bytes and closes.
    static Responder fixed(const std::string& reply, bool close = true);
    ~StandInOrigin();
    StandInOrigin(const StandInOrigin&) = delete;
    StandInOrigin& operator=(const StandInOrigin&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    // "http://<address>:<port><path>", an IPv6 address in brackets
    std::string url(const std::string& path = "/") const;
    // "<address>:<port>" as a CONNECT target names it
    std::string hostPort() const;

    int connectionCount() const { return connections_.load(); }
    int requestCount();
    std::vector<std::string> requests();
    bool waitForRequests(int n, Millis timeout = 30s);

private:
    void start(int hostByte);
    void acceptLoop();
    void serve(int fd);

    Responder responder_;
    Script script_;
    std::string address_;
    int port_ = 0;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptThread_;
};

}  // namespace e2e
