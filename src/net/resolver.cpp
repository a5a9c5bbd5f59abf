#include "net/resolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/error_log.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/string_table.h"
#include "net/url_parts.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// Serialises a worker's use of job->connection with detachResolve clearing
// it. A record's own lock dies with the record, so the lock that decides
// whether the record is still there must outlive every record: it is
// process-wide. Taken before a record's lock, never the other way round.
pthread_mutex_t resolverLock = PTHREAD_MUTEX_INITIALIZER;

constexpr useconds_t kRetryPauseUs = 250000;

// Workers whose record gave the lookup up but which still run. A detached
// worker must not touch its server, which may be gone, so it is counted
// here rather than in the server's resolversRunning. Changed under
// resolverLock.
int32_t detachedWorkers = 0;

bool hasThread(pthread_t t) { return t != pthread_t{}; }

constexpr int32_t kDnsCacheSeconds = 60;
// Addresses of one name the dnsCache keeps.
constexpr int32_t kMaxRemembered = 16;

// Every address of host, of both families unless family says AF_INET, in
// the order the lookup gives them; empty when it is not found. getaddrinfo is safe on many threads at
// once.
std::vector<IpAddress> lookUp(const char* host, int family) {
    std::vector<IpAddress> addrs;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host[0] == '\0' || getaddrinfo(host, nullptr, &hints, &found) != 0) {
        return addrs;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        IpAddress addr{};
        uint16_t port = 0;
        if (fromSockaddr(a->ai_addr, &addr, &port) && std::find(addrs.begin(), addrs.end(), addr) == addrs.end())
            addrs.push_back(addr);
    }
    freeaddrinfo(found);
    return addrs;
}

// The family the lookup gave first leads, and the two take turns after it
// (RFC 8305): one family that does not answer costs one attempt, not all.
void interleaveFamilies(std::vector<IpAddress>& addrs) {
    if (addrs.empty()) return;
    bool leadIpv4 = isIpv4(addrs[0]);
    std::vector<IpAddress> lead, other;
    for (const IpAddress& a : addrs) (isIpv4(a) == leadIpv4 ? lead : other).push_back(a);
    if (other.empty()) return;
    addrs.clear();
    for (size_t i = 0; i < lead.size() || i < other.size(); i++) {
        if (i < lead.size()) addrs.push_back(lead[i]);
        if (i < other.size()) addrs.push_back(other[i]);
    }
}

// Called with both locks held: the last writes into the waiting record.
void storeResult(Connection* c, ResolverJob* job, const std::vector<IpAddress>& addrs) {
    UpstreamConnection* u = upstreamOf(c);
    free(u->candidates);
    u->candidates = nullptr;
    u->candidateCount = 0;
    c->targetAddr = IpAddress{};
    if (!addrs.empty()) {
        int32_t n = static_cast<int32_t>(addrs.size());
        u->candidates = static_cast<Candidate*>(mustAlloc(sizeof(Candidate) * n));
        for (int32_t i = 0; i < n; i++) {
            u->candidates[i] = Candidate{addrs[i], c->targetPort, 0};
        }
        c->targetAddr = addrs[0];
        u->candidateCount = n;
        u->nextCandidate = 1;  // the first one is tried through targetAddr
    }
    // flags stay untouched: the loop sets bits in them at any time (a client
    // leaving marks this record for closing), and a write from here could
    // undo such a bit. onResolved settles the resolving bits.
    u->resolverJob = nullptr;
    job->connection = nullptr;
    if (u->resolverPipeWrite) {
        char zero = 0;
        // Our own copy of the write end: its number cannot have been reused.
        while (write(job->wakeFd, &zero, 1) == -1 && errno == EINTR) {}
    }
}

// Logs line with the job's host while the job is attached; answers whether
// it was. A detached job's record, and with it possibly the server, may be
// gone, so nothing of the server is touched then.
bool logWhileAttached(ResolverJob* job, const char* line) {
    pthread_mutex_lock(&resolverLock);
    bool attached = job->connection != nullptr;
    if (attached) {
        logError(job->server, line, job->host);
    }
    pthread_mutex_unlock(&resolverLock);
    return attached;
}

void* resolverThreadMain(void* job) {
    // A record given up between our check and the write has no reader left:
    // the write must fail, not raise SIGPIPE on this thread.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    resolverWorker(static_cast<ResolverJob*>(job));
    return nullptr;
}

void freeJob(ResolverJob* job) {
    if (job->wakeFd != -1) {
        close(job->wakeFd);
    }
    free(job->host);
    free(job);
}

}  // namespace

int startResolve(Connection* c) {
    UpstreamConnection* u = upstreamOf(c);
    // A lookup still running (or woken but not yet taken) is abandoned: its
    // answer would be overwritten by the new one anyway.
    detachResolve(c);
    enterResolving(c);

    UrlParts* url = c->partner != nullptr ? &c->partner->urlParts : &c->urlParts;
    defaultPort(url);
    auto* job = static_cast<ResolverJob*>(mustAlloc(sizeof(ResolverJob)));
    job->connection = c;
    job->server = c->server;
    // Through an upstream proxy the upstream's name is looked up.
    job->host = mustStrdup((c->peerFlags & PF_VIA_UPSTREAM) ? u->upstreamHost.c_str() : url->host.c_str());
    job->wakeFd = -1;
    job->localhostAddr = c->server->localhostAddr;
    // A SOCKS 4 reply has room for an IPv4 address only, and a member
    // relaying for another keeps the peer network to IPv4.
    job->family = (c->flags & CF_SOCKS4) || (c->peerFlags & PF_FROM_PEER) ? AF_INET : AF_UNSPEC;
    job->detached = 0;

    int pipeFds[2];
    int failure = 0;
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = errno;
    } else if ((job->wakeFd = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 0)) == -1) {
        failure = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    if (failure != 0) {
        // Without a pipe nothing could wake the loop: no lookup starts.
        logError(c->server, "Could not create pipe: %s\n", strerror(failure));
        leaveResolving(c);
        freeJob(job);
        return 0;
    }
    u->resolverPipeRead.reset(pipeFds[0]);
    u->resolverPipeWrite.reset(pipeFds[1]);
    u->resolverJob = job;
    // Counted while attached: the worker drops the count when it answers,
    // detachResolve when the record gives the lookup up.
    __atomic_add_fetch(&c->server->resolversRunning, 1, __ATOMIC_SEQ_CST);

    int failed = pthread_create(&u->resolverThread, nullptr, resolverThreadMain, job);
    if (failed != 0) {
        u->resolverThread = pthread_t{};
        logError(c->server, "Could not create thread: %s\n", strerror(failed));
        // Nobody will write the pipe: the record waits for the time-out
        // sweep, which ends it with its page.
        u->resolverJob = nullptr;
        __atomic_sub_fetch(&c->server->resolversRunning, 1, __ATOMIC_SEQ_CST);
        freeJob(job);
    }
    return 1;
}

void resolverWorker(ResolverJob* job) {
    std::vector<IpAddress> addrs = lookUp(job->host, job->family);
    if (!addrs.empty()) {
        bool retry = false;
        if (isUnset(addrs[0]) || addrs[0] == ipv4Address(0)) {
            logWhileAttached(job, "huh? dns returned 0: %s\n");
            retry = true;
        } else if (addrs[0] == job->localhostAddr && strcmp(job->host, "localhost") != 0) {
            retry = logWhileAttached(job, "huh? found localhost: %s\n");
        }
        if (retry) {
            usleep(kRetryPauseUs);
            addrs = lookUp(job->host, job->family);
        }
    }
    // No address at all stands for "not found", never for a target.
    std::erase_if(addrs, [](const IpAddress& a) { return isUnset(a) || a == ipv4Address(0); });
    interleaveFamilies(addrs);

    pthread_mutex_lock(&resolverLock);
    if (Connection* c = job->connection) {
        pthread_mutex_lock(&upstreamOf(c)->lock);
        storeResult(c, job, addrs);
        pthread_mutex_unlock(&upstreamOf(c)->lock);
        __atomic_sub_fetch(&job->server->resolversRunning, 1, __ATOMIC_SEQ_CST);
    } else if (job->detached) {
        __atomic_sub_fetch(&detachedWorkers, 1, __ATOMIC_SEQ_CST);
    }
    pthread_mutex_unlock(&resolverLock);
    freeJob(job);
}

void takeResolved(Connection* c) {
    UpstreamConnection* u = upstreamOf(c);
    if (hasThread(u->resolverThread)) {
        pthread_join(u->resolverThread, nullptr);  // it is finishing: the byte came
        u->resolverThread = pthread_t{};
    }
    leaveResolving(c);
    c->lastActive = nowSeconds();
    // The pipe goes first: left open and readable it would wake the loop on
    // every pass.
    closeResolverPipe(c);
}

void detachResolve(Connection* c) {
    if (!isUpstreamSide(c)) return;  // a client never looks a name up
    UpstreamConnection* u = upstreamOf(c);
    pthread_mutex_lock(&resolverLock);
    pthread_mutex_lock(&u->lock);
    if (u->resolverJob != nullptr) {
        // Its worker runs on: it is counted apart until it ends.
        u->resolverJob->connection = nullptr;
        u->resolverJob->detached = 1;
        u->resolverJob = nullptr;
        __atomic_sub_fetch(&c->server->resolversRunning, 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&detachedWorkers, 1, __ATOMIC_SEQ_CST);
    }
    leaveResolving(c);
    closeResolverPipe(c);
    pthread_mutex_unlock(&u->lock);
    pthread_mutex_unlock(&resolverLock);
    // Nobody will take this worker's answer: let it release itself.
    if (hasThread(u->resolverThread)) {
        pthread_detach(u->resolverThread);
        u->resolverThread = pthread_t{};
    }
}

int32_t resolverWorkersRunning(const ServerState& server) {
    return __atomic_load_n(&server.resolversRunning, __ATOMIC_SEQ_CST) +
           __atomic_load_n(&detachedWorkers, __ATOMIC_SEQ_CST);
}

bool knownAddress(ServerState& server, const char* host, Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    if (hostLiteral(host, &s->targetAddr)) return true;
    TableEntry* e = tableFind(&server.dnsCache, host);
    if (e == nullptr || e->stamp < nowSeconds() - kDnsCacheSeconds) return false;
    const char* space = strchr(e->value, ' ');
    // One address, as nearly every name has: nothing to allocate.
    if (space == nullptr) return parseIpAddress(e->value, &s->targetAddr);
    std::vector<IpAddress> addrs;
    for (const char* p = e->value; *p != '\0';) {
        size_t n = strcspn(p, " ");
        std::string one(p, n);
        IpAddress a{};
        if (parseIpAddress(one.c_str(), &a)) addrs.push_back(a);
        p += n;
        if (*p == ' ') p++;
    }
    if (addrs.empty()) return false;
    free(u->candidates);
    int32_t count = static_cast<int32_t>(addrs.size());
    u->candidates = static_cast<Candidate*>(mustAlloc(sizeof(Candidate) * count));
    for (int32_t i = 0; i < count; i++) u->candidates[i] = Candidate{addrs[i], s->targetPort, 0};
    u->candidateCount = count;
    u->nextCandidate = 1;
    s->targetAddr = addrs[0];
    return true;
}

void rememberAddress(ServerState& server, const std::string& name, const Connection* s) {
    const UpstreamConnection* u = upstreamOf(s);
    char text[kIpTextSize];
    std::string all(text, static_cast<size_t>(formatIpAddress(s->targetAddr, text)));
    // The rest of the lookup's answer, so that a name of both families keeps both.
    for (int32_t i = 0; i < u->candidateCount && i < kMaxRemembered; i++) {
        const Candidate& other = u->candidates[i];
        if (other.peerRef != 0 || other.addr == s->targetAddr) continue;
        all += ' ';
        all.append(text, static_cast<size_t>(formatIpAddress(other.addr, text)));
    }
    tableSet(&server.dnsCache, name.c_str(), all.c_str(), true);
}

}  // namespace marrowfen
