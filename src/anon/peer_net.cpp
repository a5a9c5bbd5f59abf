#include "anon/peer_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/error_log.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/unique_fd.h"
#include "base/unique_file.h"
#include "net/http_fetch.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr const char kKeysFile[] = "prevAnonKeys.lst";
constexpr int32_t kDefaultKeyInterval = 360;
constexpr int32_t kDefaultFastInterval = 30;
constexpr int32_t kDefaultPeerTimeout = 15;
constexpr int32_t kDefaultMaxFails = 3;
constexpr int32_t kDefaultRetryPause = 30;
constexpr int kAttempts = 3;
// Registrations up to this count follow each other at fastInterval.
constexpr int32_t kFastRegistrations = 6;
constexpr int kUrlSize = 8196;
constexpr int kHomeBaseLineSize = 1024;
// Slack for clocks and transfers when judging a registration stale.
constexpr int32_t kFreshnessSlack = 30;
// A walk that has not found its candidates after this many steps gives up.
constexpr int kMaxChoiceSteps = 1000;

constexpr const char kNoPeerList[] = "Did not download any proxys from home proxy";
constexpr const char kNoWorkingPeers[] =
    "No working anon proxys.<br />Must have 2 or more to use an anon proxy network<br /><a "
    "href=\"registerProxy.php\">Re-register proxy</a>";

// From the operating system's cryptographic source: keys prove membership.
uint32_t randomWord() {
    uint32_t word = 0;
    // getrandom is the fallback when RAND_bytes fails; the loop has no body because the call is
    // repeated only when a signal interrupted it.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1) {
        while (getrandom(&word, sizeof word, 0) != static_cast<ssize_t>(sizeof word) && errno == EINTR) {}
    }
    return word;
}

// A 31-bit key, never 0 (0 stands for "no key").
uint32_t freshKey() {
    // The mask drops the top bit, so the words 0 and 0x80000000 both come out as 0 and are drawn
    // again.
    uint32_t key = 0;
    while (key == 0) key = randomWord() & 0x7fffffffu;
    return key;
}

uint32_t readBigEndian(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Holds net.lock for a scope. The mutex is recursive, so a function holding it may call another
// that takes it, as isPeerEligible does with isOwnKey. Copying is deleted because a copy would
// unlock a second time.
struct Locked {
    explicit Locked(PeerNet& net) : net_(net) { pthread_mutex_lock(&net_.lock); }
    ~Locked() { pthread_mutex_unlock(&net_.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    PeerNet& net_;
};

// The registration thread may be cancelled only while it waits on the
// network or sleeps, never while it holds the lock or writes a file.
// Answers the state before.
int setCancelState(int state) {
    int old = 0;
    pthread_setcancelstate(state, &old);
    return old;
}

void releaseFetch(void* fetch) { closeHttpFetch(static_cast<HttpFetch*>(fetch)); }

// sleep is a cancellation point, so a cancel request that arrived while cancellation was off takes
// effect here. Zero or less returns at once without giving it that chance.
void pauseSeconds(int32_t seconds) {
    if (seconds <= 0) return;
    int old = setCancelState(PTHREAD_CANCEL_ENABLE);
    sleep(static_cast<unsigned>(seconds));
    setCancelState(old);
}

// The keys as they were before a registration rotated them.
struct SavedKeys {
    PeerNet* net;
    int32_t changeTime;
    uint32_t keys[3];
};

void publishShare(PeerNet& net);

void putKeysBack(void* arg) {
    auto* saved = static_cast<SavedKeys*>(arg);
    Locked held(*saved->net);
    saved->net->keyChangeTime = saved->changeTime;
    memcpy(saved->net->keys, saved->keys, sizeof saved->keys);
    if (saved->net->share && !saved->net->shareFollows) publishShare(*saved->net);
}

void* registrationMain(void* arg) {
    // A new thread starts with cancellation enabled, so it is switched off before any lock is
    // taken.
    setCancelState(PTHREAD_CANCEL_DISABLE);
    runRegistration(*static_cast<PeerNet*>(arg));
    return nullptr;
}

// Ends the previous registration thread; one still running is cancelled
// (reported unless the server is going down).
void stopRegistrationThread(PeerNet& net, bool report) {
    // threadStarted means there is a thread to join, registrationRunning that it is still at work:
    // a finished thread needs no cancel but must still be joined.
    if (!net.threadStarted) return;
    int running;
    {
        Locked held(net);
        running = net.registrationRunning;
    }
    if (running) {
        if (report)
            logError(net.server, "Previous registerProxy has taken too long, cancelling. failed %i times\n", running);
        int failed = pthread_cancel(net.registrationThread);
        if (failed != 0) logError(net.server, "Could not cancel thread: %s\n", strerror(failed));
    }
    // Joined without holding net.lock, since the ending thread takes that lock itself, in
    // putKeysBack or at the end of runRegistration, and would otherwise never finish.
    pthread_join(net.registrationThread, nullptr);
    net.threadStarted = 0;
    Locked held(net);
    // A cancelled thread does not reach the line that clears this flag, so it is cleared here once
    // the thread is gone.
    net.registrationRunning = 0;
}

// The entry the candidate refers to, or null.
PeerEntry* entryOf(PeerNet& net, const Candidate& candidate) {
    // peerRef counts from 1: reference 1 is peers[0], and 0 means the entry is gone.
    if (candidate.peerRef <= 0 || candidate.peerRef > net.peerCount) return nullptr;
    return &net.peers[candidate.peerRef - 1];
}

// Cuts a home-base file line at its line end; false when the line is not a URL.
bool usableLine(char* line) {
    line[strcspn(line, "\r\n")] = '\0';
    return line[0] != '\0' && line[0] != '#';
}

// fgets read part of a longer line: the rest of it is no URL of its own.
void skipRestOfLine(FILE* f, const char* line) {
    size_t n = strlen(line);
    if (n == 0 || line[n - 1] == '\n') return;
    int ch;
    while ((ch = fgetc(f)) != EOF && ch != '\n') {}
}

}  // namespace

void initPeerNet(PeerNet& net, ServerState& server) {
    net.anonPort = 0;
    net.registrationThread = pthread_t{};
    net.registrationRunning = 0;
    // Zero makes the first tick with anonProxy on register at once.
    net.nextRegistration = 0;
    net.keyInterval = kDefaultKeyInterval;
    net.fastInterval = kDefaultFastInterval;
    net.homeBaseFileReads = 0;
    net.registrationCount = 0;
    net.anonProxy = 0;
    net.anonProxyFailAbort = 0;
    // Allocated once at full size; installPeerList overwrites it in place, so its count must never
    // exceed kMaxPeers.
    net.peers = static_cast<PeerEntry*>(mustAlloc(sizeof(PeerEntry) * kMaxPeers));
    memset(net.peers, 0, sizeof(PeerEntry) * kMaxPeers);
    net.peerCount = 0;
    net.keyChangeTime = 0;
    memset(net.keys, 0, sizeof net.keys);
    net.anonProxyTimeout = kDefaultPeerTimeout;
    net.registrationOk = 0;
    net.anonProxyMaxFails = kDefaultMaxFails;
    net.clockDelta = 0;
    net.anonProxyBlockIntranet = 0;
    net.publicAddr = 0;
    net.anonProxyHomeBase = nullptr;
    net.server = &server;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&net.lock, &attr);
    pthread_mutexattr_destroy(&attr);
    net.retryPauseSeconds = kDefaultRetryPause;
    net.threadStarted = 0;
    net.pendingPeers = nullptr;
    net.pendingLength = 0;
}

void freePeerNet(PeerNet& net) {
    // The thread must end first: it reads anonProxyHomeBase and may still store a pending list,
    // both freed below.
    stopRegistrationThread(net, false);
    free(net.peers);
    net.peers = nullptr;
    net.peerCount = 0;
    free(net.pendingPeers);
    net.pendingPeers = nullptr;
    net.pendingLength = 0;
    free(net.anonProxyHomeBase);
    net.anonProxyHomeBase = nullptr;
}

// ---- keys

namespace {

// Tries of a read of the master's view before the last good copy is taken
// instead: a master that died in the middle of a write leaves the generation
// odd for good, and one descheduled there holds it so for a while.
constexpr int kShareReadTries = 1000;

// The master's keys as they are now: the home base checks a fresh key at
// once, through whichever worker its connection reaches. False when no
// whole copy could be read.
bool sharedKeys(const PeerShare& share, uint32_t* keys) {
    for (int tries = 0; tries < kShareReadTries; tries++) {
        uint32_t before = __atomic_load_n(&share.generation, __ATOMIC_ACQUIRE);
        if (before & 1) continue;
        for (int i = 0; i < 3; i++) keys[i] = __atomic_load_n(&share.view.keys[i], __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&share.generation, __ATOMIC_RELAXED) == before) return true;
    }
    return false;
}

}  // namespace

bool isOwnKey(PeerNet& net, uint32_t key) {
    if (key == 0) return false;
    uint32_t keys[3];
    // The last copy the worker followed stands in for one that cannot be read.
    if (!net.share || !net.shareFollows || !sharedKeys(*net.share, keys)) {
        Locked held(net);
        memcpy(keys, net.keys, sizeof keys);
    }
    return key == keys[0] || key == keys[1] || key == keys[2];
}

void loadPeerKeys(PeerNet& net) {
    uint32_t words[4] = {};
    // A short file holds no usable keys: start afresh as without one.
    bool loaded = false;
    if (UniqueFile f{fopen(kKeysFile, "rbe")}) loaded = fread(words, sizeof words, 1, f.get()) == 1;
    Locked held(net);
    if (loaded) {
        net.keyChangeTime = static_cast<int32_t>(words[0]);
        for (int i = 0; i < 3; i++) net.keys[i] = words[i + 1];
        return;
    }
    for (uint32_t& key : net.keys) key = freshKey();
    net.keyChangeTime = 0;
}

void savePeerKeys(PeerNet& net) {
    uint32_t words[4];
    {
        Locked held(net);
        words[0] = static_cast<uint32_t>(net.keyChangeTime);
        for (int i = 0; i < 3; i++) words[i + 1] = net.keys[i];
    }
    UniqueFd fd(open(kKeysFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
    // An older file may have been made with wider rights.
    if (fd) fchmod(fd.get(), S_IRUSR | S_IWUSR);
    UniqueFile f(fd ? fdopen(fd.get(), "wb") : nullptr);
    if (!f) {
        logError(net.server, "Cannot open anonkeys file: %s, %s\n", kKeysFile, errnoText());
        return;
    }
    fd.release();  // the stream closes it
    fwrite(words, sizeof words, 1, f.get());
}

void rotateKeyIfDue(PeerNet& net) {
    int32_t now = nowSeconds();
    Locked held(net);
    if (now < net.keyChangeTime) return;
    net.keys[2] = net.keys[1];
    net.keys[1] = net.keys[0];
    net.keys[0] = freshKey();
    net.keyChangeTime = now + net.keyInterval;
    // Before the home base hears of the key.
    if (net.share && !net.shareFollows) publishShare(net);
}

// ---- schedule and registration

namespace {

// The view of this process's peer network; unused entries zero, so that
// two views compare as bytes.
PeerView viewOf(PeerNet& net) {
    PeerView view{};
    Locked held(net);
    view.registrationRunning = net.registrationRunning;
    view.registrationOk = net.registrationOk;
    view.clockDelta = net.clockDelta;
    view.publicAddr = net.publicAddr;
    view.keyChangeTime = net.keyChangeTime;
    memcpy(view.keys, net.keys, sizeof view.keys);
    view.peerCount = std::min(std::max(net.peerCount, 0), kMaxPeers);
    memcpy(view.peers, net.peers, sizeof(PeerEntry) * static_cast<size_t>(view.peerCount));
    return view;
}

// The view is copied a word at a time through atomic loads and stores: a
// reader that sees any word of a newer write sees the odd generation after
// it, so a torn copy is always retried. (No fences: the thread sanitizer
// cannot follow them.)
constexpr size_t kViewWords = sizeof(PeerView) / sizeof(uint32_t);
static_assert(sizeof(PeerView) % sizeof(uint32_t) == 0 && alignof(PeerView) >= alignof(uint32_t));

// The master alone writes, from its loop or its registration thread (the
// lock keeps them apart); only a change moves the generation on.
void publishShare(PeerNet& net) {
    Locked held(net);
    PeerView now = viewOf(net);
    PeerShare& share = *net.share;
    if (memcmp(&now, &share.view, sizeof now) == 0) return;
    uint32_t generation = __atomic_load_n(&share.generation, __ATOMIC_RELAXED);
    // Acquire: no word below is stored before the generation turns odd.
    __atomic_exchange_n(&share.generation, generation + 1, __ATOMIC_ACQ_REL);
    const auto* from = reinterpret_cast<const uint32_t*>(&now);
    auto* to = reinterpret_cast<uint32_t*>(&share.view);
    for (size_t i = 0; i < kViewWords; i++) __atomic_store_n(&to[i], from[i], __ATOMIC_RELEASE);
    __atomic_store_n(&share.generation, generation + 2, __ATOMIC_RELEASE);
}

// The old entries are overwritten: candidates lose their references.
void forgetCandidatePeers(PeerNet& net) {
    for (Connection* c = net.server->connections; c != nullptr; c = c->next) {
        if (!isUpstreamSide(c)) continue;
        UpstreamConnection* u = upstreamOf(c);
        if (u->candidates == nullptr) continue;
        for (int32_t i = 0; i < u->candidateCount; i++) u->candidates[i].peerRef = 0;
    }
}

// A worker takes the master's view when it changed. The member list's own
// failure counts then start again from the master's. A view that cannot be
// read whole leaves the last one in place until the next tick.
void followShare(PeerNet& net) {
    const PeerShare& share = *net.share;
    PeerView copy{};
    uint32_t seen = 0;
    for (int tries = 0;; tries++) {
        if (tries == kShareReadTries) return;
        seen = __atomic_load_n(&share.generation, __ATOMIC_ACQUIRE);
        if (seen == net.shareSeen) return;
        if (seen & 1) continue;
        const auto* from = reinterpret_cast<const uint32_t*>(&share.view);
        auto* to = reinterpret_cast<uint32_t*>(&copy);
        for (size_t i = 0; i < kViewWords; i++) to[i] = __atomic_load_n(&from[i], __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&share.generation, __ATOMIC_RELAXED) == seen) break;
    }
    net.shareSeen = seen;
    forgetCandidatePeers(net);
    Locked held(net);
    net.registrationRunning = copy.registrationRunning;
    net.registrationOk = copy.registrationOk;
    net.clockDelta = copy.clockDelta;
    net.publicAddr = copy.publicAddr;
    net.keyChangeTime = copy.keyChangeTime;
    memcpy(net.keys, copy.keys, sizeof net.keys);
    net.peerCount = std::min(std::max(copy.peerCount, 0), kMaxPeers);
    memcpy(net.peers, copy.peers, sizeof(PeerEntry) * static_cast<size_t>(net.peerCount));
}

void tickAlone(PeerNet& net, int32_t now);

}  // namespace

void sharePeerNet(PeerNet& net) {
    if (net.share && !net.shareFollows) publishShare(net);
}

bool registrationBusy(PeerNet& net) {
    Locked held(net);
    return net.registrationRunning != 0;
}

void peerNetTick(PeerNet& net, int32_t now) {
    if (net.share && net.shareFollows) {
        followShare(net);
        return;
    }
    if (net.share && __atomic_exchange_n(&net.share->registrationWanted, 0, __ATOMIC_ACQ_REL)) startRegistration(net);
    tickAlone(net, now);
    if (net.share) publishShare(net);
}

namespace {

void tickAlone(PeerNet& net, int32_t now) {
    unsigned char* list = nullptr;
    int32_t length = 0;
    {
        Locked held(net);
        std::swap(list, net.pendingPeers);
        std::swap(length, net.pendingLength);
    }
    if (list != nullptr) {
        installPeerList(net, list, length);
        free(list);
    }
    if (!net.anonProxy) {
        rotateKeyIfDue(net);
        return;
    }
    if (now < net.nextRegistration) return;
    net.registrationCount++;
    net.nextRegistration = now + (net.registrationCount <= kFastRegistrations ? net.fastInterval : net.keyInterval);
    startRegistration(net);
}

}  // namespace

int startRegistration(PeerNet& net) {
    if (net.share && net.shareFollows) {
        // One registration per server: the master's.
        __atomic_store_n(&net.share->registrationWanted, 1, __ATOMIC_RELEASE);
        return 1;
    }
    stopRegistrationThread(net, true);
    {
        Locked held(net);
        net.registrationRunning = 1;
    }
    int failed = pthread_create(&net.registrationThread, nullptr, registrationMain, &net);
    if (failed != 0) {
        logError(net.server, "Could not create thread: %s\n", strerror(failed));
        Locked held(net);
        net.registrationRunning = 0;
        return 0;
    }
    net.threadStarted = 1;
    return 1;
}

void runRegistration(PeerNet& net) {
    SavedKeys saved{&net, 0, {}};
    {
        Locked held(net);
        saved.changeTime = net.keyChangeTime;
        memcpy(saved.keys, net.keys, sizeof saved.keys);
    }
    rotateKeyIfDue(net);
    bool registered = false;
    // Failed or cancelled, the home base never received the new key:
    // withdraw it again.
    pthread_cleanup_push(putKeysBack, &saved);
    for (int attempt = 0; attempt < kAttempts && !registered; attempt++) {
        registered = registerWithHomeBase(net) != 0;
        if (!registered) pauseSeconds(net.retryPauseSeconds);
    }
    // Push and pop must stand in the same block, so nothing may return between them. An argument
    // of 0 drops the handler and keeps the new key; 1 runs putKeysBack.
    pthread_cleanup_pop(registered ? 0 : 1);
    Locked held(net);
    net.registrationRunning = 0;
}

int registerWithHomeBase(PeerNet& net) {
    const char* configured = __atomic_load_n(&net.anonProxyHomeBase, __ATOMIC_ACQUIRE);
    if (configured != nullptr && configured[0] != '\0') return registerAt(net, configured);

    char name[kPathSize + 32];
    snprintf(name, sizeof name, "%s/homebase.lst", net.server->programDir);
    UniqueFile owned(fopen(name, "rbe"));
    FILE* f = owned.get();
    if (f == nullptr) {
        logError(net.server, "Cannot open home base file: %s,%s\n", name, errnoText());
        return 0;
    }
    char line[kHomeBaseLineSize];
    bool anyUrl = false;
    int result = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        skipRestOfLine(f, line);
        if (!usableLine(line)) continue;
        anyUrl = true;
        result = registerAt(net, line);
        if (result) break;
    }
    owned.reset();
    {
        Locked held(net);
        net.homeBaseFileReads++;
    }
    if (!anyUrl) {
        logError(net.server, "No urls in the homebase file!\n");
        return 0;
    }
    return result;
}

int registerAt(PeerNet& net, const char* prefix) {
    char copy[kUrlSize];
    copyBounded(copy, prefix, sizeof copy);
    int ok = fetchPeerList(net, copy);
    {
        Locked held(net);
        net.registrationOk = ok;
    }
    // Saved only after success, so the file does not receive a key that putKeysBack is about to
    // withdraw.
    if (ok) savePeerKeys(net);
    return ok;
}

int fetchPeerList(PeerNet& net, const char* prefix) {
    uint32_t key;
    {
        Locked held(net);
        key = net.keys[0];
    }
    char url[kUrlSize];
    snprintf(url, sizeof url, "%s/anon.php?port=%i&key=%08x", prefix, net.anonPort, key);

    HttpFetch fetch{};
    // Descriptor 0 is a valid one, so the fetch is marked as having none before the cleanup
    // handler, which also runs when the start fails, can see it.
    fetch.fd = -1;
    int ok = 0;
    pthread_cleanup_push(releaseFetch, &fetch);
    int old = setCancelState(PTHREAD_CANCEL_ENABLE);
    ok = startHttpGet(&fetch, *net.server, url) && completeHttpGet(&fetch);
    setCancelState(old);
    if (ok) {
        const ByteBuffer& r = fetch.response;
        const unsigned char* body = reinterpret_cast<const unsigned char*>(r.data + r.start);
        ok = acceptHomeBaseAnswer(net, body, r.end - r.start, nowSeconds());
    }
    // Runs releaseFetch on the normal path too. It has to follow acceptHomeBaseAnswer, because
    // body points into the response held by fetch.
    pthread_cleanup_pop(1);
    return ok;
}

int acceptHomeBaseAnswer(PeerNet& net, const unsigned char* body, int32_t length, int32_t now) {
    if (body == nullptr || length < kAnswerMinimum) {
        logError(net.server, "Home base answer too short: %i bytes\n", length);
        return 0;
    }
    // The first word gives the header's length without itself: a value of 8 puts the list at byte
    // 12, so a 44-byte answer carries 32 bytes of peers. The sum is 64-bit because a large word
    // plus 4 would wrap in 32 bits.
    int64_t listStart = 4 + int64_t{readBigEndian(body)};
    if (listStart >= length) {
        logError(net.server, "Home base answer without peers: header %lli, length %i\n",
                 static_cast<long long>(listStart), length);
        return 0;
    }
    int32_t listLength = length - static_cast<int32_t>(listStart);
    auto* copy = static_cast<unsigned char*>(mustAlloc(static_cast<size_t>(listLength)));
    memcpy(copy, body + listStart, static_cast<size_t>(listLength));
    uint32_t addr;
    memcpy(&addr, body + 8, sizeof addr);

    Locked held(net);
    // The home base's time is an unsigned 32-bit word (past 2038, or garbage,
    // it exceeds int32_t): the difference is taken modulo 2^32.
    net.clockDelta = static_cast<int32_t>(static_cast<uint32_t>(now) - readBigEndian(body + 4));
    net.publicAddr = addr;
    // An earlier list that no tick has fetched yet is replaced, so the latest answer counts.
    free(net.pendingPeers);
    net.pendingPeers = copy;
    net.pendingLength = listLength;
    return 1;
}

void installPeerList(PeerNet& net, const unsigned char* bytes, int32_t length) {
    forgetCandidatePeers(net);
    int32_t count = std::min(std::max(length, 0) / static_cast<int32_t>(sizeof(PeerEntry)), kMaxPeers);
    Locked held(net);
    memcpy(net.peers, bytes, sizeof(PeerEntry) * static_cast<size_t>(count));
    net.peerCount = count;
    for (int32_t i = 0; i < count; i++) net.peers[i].time = ntohl(net.peers[i].time);
    // Only the latest registration of a member stays fresh.
    for (int32_t i = count - 1; i > 0; i--) {
        for (int32_t j = i + 1; j < count; j++) {
            if (net.peers[j].addr == net.peers[i].addr && net.peers[j].port == net.peers[i].port) {
                net.peers[i].time = 0;
                break;
            }
        }
    }
}

// ---- choice of peers

bool isPeerEligible(PeerNet& net, const PeerEntry& entry) {
    Locked held(net);
    if (entry.fails >= net.anonProxyMaxFails) return false;
    if (isOwnKey(net, ntohl(entry.key))) return false;
    if (ipv4Address(entry.addr) == net.server->localhostAddr) return false;
    return !(entry.addr == net.publicAddr && entry.port == htons(static_cast<uint16_t>(net.anonPort)));
}

uint32_t peerFreshnessLimit(PeerNet& net) {
    Locked held(net);
    // Subtracting clockDelta moves the limit to the home base's clock. At 10000 with keyInterval
    // 360 and clockDelta 10, the limit is 10000 - 1080 - 10 - 30 = 8880.
    int64_t limit = int64_t{nowSeconds()} - 3 * int64_t{net.keyInterval} - net.clockDelta - kFreshnessSlack;
    return static_cast<uint32_t>(limit);
}

int pickPeers(Connection* s, const char** refusal) {
    UpstreamConnection* u = upstreamOf(s);
    PeerNet& net = s->server->peerNet;
    auto refuse = [refusal](const char* page) {
        *refusal = page;
        return PEERS_REFUSED;
    };
    // Members reach each other and their targets over IPv4 only; going
    // direct instead would leave the network.
    if (!s->urlParts.host.empty() && s->urlParts.host[0] == '[') return refuse(kNoWorkingPeers);
    int32_t count = net.peerCount;
    if (count == 0) return net.anonProxyFailAbort ? refuse(kNoPeerList) : PEERS_NONE;

    uint32_t limit = peerFreshnessLimit(net);
    int32_t eligible = 0;
    for (int32_t i = count - 1; i >= 0 && net.peers[i].time >= limit; i--) {
        if (isPeerEligible(net, net.peers[i])) eligible++;
    }
    struct Pick {
        uint32_t sortKey;
        Candidate candidate;
    };
    Pick picks[kMaxCandidates];
    int chosen = 0;
    if (eligible > 0) {
        int32_t step = std::max(eligible / kMaxCandidates, 1);
        int32_t pos = count - 1;
        for (int steps = 0; chosen < kMaxCandidates && steps < kMaxChoiceSteps; steps++) {
            if (pos < 0) pos += count;
            const PeerEntry& entry = net.peers[pos];
            if (entry.time < limit) break;
            if (isPeerEligible(net, entry)) {
                picks[chosen++] = Pick{randomWord(), Candidate{ipv4Address(entry.addr), entry.port, pos + 1}};
            }
            pos -= static_cast<int32_t>(randomWord() % static_cast<uint32_t>(step)) + 1;
        }
    }
    if (chosen == 0) return net.anonProxyFailAbort ? refuse(kNoWorkingPeers) : PEERS_NONE;

    std::sort(picks, picks + chosen, [](const Pick& a, const Pick& b) { return a.sortKey < b.sortKey; });
    free(u->candidates);
    u->candidates = static_cast<Candidate*>(mustAlloc(sizeof(Candidate) * kMaxCandidates));
    for (int i = 0; i < chosen; i++) u->candidates[i] = picks[i].candidate;
    u->candidateCount = chosen;
    u->nextCandidate = 1;
    s->targetAddr = u->candidates[0].addr;
    s->targetPort = u->candidates[0].port;
    return PEERS_CHOSEN;
}

PeerEntry* currentPeerEntry(Connection* s) {
    UpstreamConnection* u = upstreamOf(s);
    if (u->candidates == nullptr || u->nextCandidate <= 0 || u->nextCandidate > u->candidateCount) return nullptr;
    return entryOf(s->server->peerNet, u->candidates[u->nextCandidate - 1]);
}

int buildAnonAuthHeader(Connection* s, char* buffer) {
    PeerEntry* entry = currentPeerEntry(s);
    if (entry == nullptr) {
        logError(s->server, "getAnonAuthString: No other anon proxys available.\n");
        buffer[0] = '\0';
        return 0;
    }
    int n = snprintf(buffer, kAnonAuthBufferSize, "Anon-Proxy-Authorization: %08x\r\n", ntohl(entry->key));
    return n > 0 ? n : 0;
}

void appendAnonAuthHeader(Connection* s) {
    // Noted before the line is queued, so it is the offset at which the header will start.
    s->peerSlot = pendingOutput(s);
    char line[kAnonAuthBufferSize];
    int n = buildAnonAuthHeader(s, line);
    queueOutput(s, line, n);
}

void patchAnonAuthHeader(Connection* s) {
    bool socks = (s->flags & CF_SOCKS) != 0;
    int32_t width = socks ? static_cast<int32_t>(sizeof(uint32_t)) : kAnonAuthLineLength;
    // The slot counts from the first unsent byte; nothing has been sent yet.
    if (s->peerSlot <= 0 || s->peerSlot + width > pendingOutput(s)) {
        logError(s->server, "anonProxyAuthStr fail: conn:%lx, fd:%i, flags:%x\n",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s)), s->fd, s->flags);
        return;
    }
    char* slot = s->out.data + s->out.start + s->peerSlot;
    if (socks) {
        PeerEntry* entry = currentPeerEntry(s);
        if (entry == nullptr) {
            logError(s->server, "setAnonAuthorization: No other anon proxys available.\n");
            return;
        }
        // Copied as stored, in network order; the text header needs ntohl because it prints the
        // key as a number.
        memcpy(slot, &entry->key, sizeof entry->key);
        return;
    }
    char line[kAnonAuthBufferSize];
    // Eight fixed hex digits keep the line's length the same for any key, so it fits exactly over
    // the old one. Without a current peer the length is 0 and the old line stays.
    if (buildAnonAuthHeader(s, line) == kAnonAuthLineLength) memcpy(slot, line, kAnonAuthLineLength);
}

void notePeerFailure(Connection* s) {
    // Once the count reaches anonProxyMaxFails, 3 by default, isPeerEligible leaves the peer out
    // of later picks.
    if (PeerEntry* entry = currentPeerEntry(s)) entry->fails = static_cast<uint8_t>(entry->fails + 1);
}

void notePeerSuccess(Connection* s) {
    // One success clears all earlier failures, so it takes an unbroken run of them to exclude a
    // peer.
    if (PeerEntry* entry = currentPeerEntry(s)) entry->fails = 0;
}

}  // namespace marrowfen
