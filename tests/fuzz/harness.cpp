/*
 * Builds the closed world each fuzz input runs in and plays the event loop over it. The process is
 * first cut off from the network and given a scratch directory, whose path is shared by the later
 * steps. Each input then gets a new server record and client records whose far ends the test
 * holds. Bytes are queued on a far end before the pump runs, so a single thread can serve both
 * sides without waiting. Failed set-up ends the process rather than letting an input run half
 * prepared.
 */
#include "fuzz/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "access/config.h"
#include "admin/error_log.h"
#include "core/event_loop.h"
#include "core/startup.h"
#include "http/exchange.h"
#include "http/relay.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace fuzz {

namespace {

// mkdtemp overwrites the X's in place, so this must be a writable array; afterwards it holds the
// absolute path that chdir and the final removal use.
char scratch[] = "/tmp/marrowfen-fuzz-XXXXXX";

constexpr int kMaxPasses = 2000;

// A run that ends normally leaves no scratch files; a crash keeps them.
void removeScratch() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during exit.
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

void isolate() {
    // Without a namespace of its own a mutated request could connect out.
    if (unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "fuzz: cannot make a private network namespace (%s); run as root\n", strerror(errno));
        exit(1);
    }
    // Loopback only, up: a SOCKS bind listens on the client's own address.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with its loopback down. The current flags are read first, so that
    // adding IFF_UP keeps the others.
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0 || (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo)) != 0) {
        fprintf(stderr, "fuzz: cannot bring up the loopback interface: %s\n", strerror(errno));
        exit(1);
    }
    close(fd);
    if (!mkdtemp(scratch) || chdir(scratch) != 0 || mkdir("cache", 0700) != 0) {
        fprintf(stderr, "fuzz: cannot make the scratch directory: %s\n", strerror(errno));
        exit(1);
    }
    atexit(removeScratch);
    fprintf(stderr, "fuzz: working in %s\n", scratch);
}

ServerState* newServer(const char* configText) {
    // The previous input left the process in cache/, so each one starts again from the absolute
    // path.
    if (chdir(scratch) != 0) abort();
    ServerState* server = createServerState();  // moves into cache/
    closeErrorLog(*server);
    server->errorLog = fopen("/dev/null", "w");
    server->configFile = "config.php";
    if (configText) {
        writeFile("config.php", reinterpret_cast<const uint8_t*>(configText), strlen(configText));
        readConfig(*server);
    }
    return server;
}

void releaseServer(ServerState* server) { releaseServerState(server); }

int socketPair(int* other) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    *other = fds[1];
    return fds[0];
}

void sendAndClose(int fd, const uint8_t* data, size_t size) {
    int big = 1 << 20;
    // Asks for 1048576 bytes of send buffer, because nobody reads the other end until the pump
    // runs; the kernel may grant less.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) break;  // the rest does not fit: the record sees what did
        data += n;
        size -= static_cast<size_t>(n);
    }
    // Only the sending half closes, so the record's answers can still arrive here and be drained.
    shutdown(fd, SHUT_WR);
}

void drain(int fd) {
    char bytes[65536];
    while (recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {}
}

namespace {

// The descriptor the loop serves c by: a cache file stands for its parked
// socket, which is not read meanwhile.
int servedBy(const Connection* c) {
    if (hasStoredFile(c)) return storedFileFd(c);
    return socketParked(c) ? -1 : c->fd;
}

}  // namespace

void pump(ServerState& server, const int* farEnds, int farEndCount) {
    for (int pass = 0; pass < kMaxPasses; pass++) {
        // Emptying the far ends first keeps a full socket buffer from hiding POLLOUT and ending
        // the run early.
        for (int i = 0; i < farEndCount; i++) drain(farEnds[i]);
        std::vector<pollfd> ready;
        std::vector<Connection*> records;
        for (Connection* c = server.connections; c; c = c->next) {
            int fd = servedBy(c);
            if (fd < 0) continue;
            short events = (wantsRead(c) ? POLLIN : 0) | (wantsWrite(c) ? POLLOUT : 0);
            if (!events) continue;
            ready.push_back({fd, events, 0});
            records.push_back(c);
        }
        // With a zero timeout, nothing ready means no handler would make progress, so the run is
        // over.
        if (ready.empty() || poll(ready.data(), ready.size(), 0) <= 0) return;
        for (size_t i = 0; i < ready.size(); i++) {
            Connection* c = records[i];
            short got = ready[i].revents;
            if (!got) continue;
            // A handler may have destroyed this record through its partner.
            bool alive = false;
            // Only addresses are compared, since c may already be freed. The descriptor check that
            // follows drops a result whose record has since switched between socket and file.
            for (Connection* k = server.connections; k; k = k->next) alive |= k == c;
            if (!alive || servedBy(c) != ready[i].fd) continue;
            bool keep = true;
            // Hangups and errors also go to the read handler, even when only POLLOUT was asked
            // for. Once it answers DestroyNow, the write handler must not run.
            if (got & (POLLIN | POLLHUP | POLLERR)) keep = readHandler(c) != After::DestroyNow;
            if (keep && (got & POLLOUT)) keep = writeHandler(c) != After::DestroyNow;
            if (!keep) destroyConnection(c);
        }
    }
}

int loopbackPair(int* other) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    // Port 0 lets the kernel choose a free port, which getsockname reads back into at for the
    // connect.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        abort();
    *other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog completes this blocking connect before accept runs, so one thread is enough; the
    // far end turns non-blocking only afterwards.
    if (*other < 0 || connect(*other, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) abort();
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) abort();
    close(listener);
    fcntl(*other, F_SETFL, O_NONBLOCK);
    return fd;
}

Connection* newClient(ServerState& server, int* other, bool tcp) {
    Connection* c = newConnection(server, nullptr);
    c->fd = tcp ? loopbackPair(other) : socketPair(other);
    // A socket pair has no IP address, so a fixed one is set for both kinds of connection.
    c->remoteAddr = ipv4Address(inet_addr("192.168.1.20"));
    return c;
}

// The explicit length keeps embedded NULs: the three bytes a, NUL, b give a string of size 3.
std::string text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

void writeFile(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace fuzz

}  // namespace marrowfen
