#pragma once
#include <cstdint>
#include <pthread.h>

struct ServerState;
struct Connection;

// One member as the home base lists it; 16 bytes, kept as received except
// for time, which is converted to host order when the list is installed.
struct PeerEntry {
    uint32_t addr;   // network byte order
    uint16_t port;   // network byte order
    uint8_t fails;
    uint8_t unused;
    uint32_t key;    // big-endian as registered
    uint32_t time;   // home-base time of the registration; 0 marks an older duplicate
};
static_assert(sizeof(PeerEntry) == 16);

constexpr int kMaxPeers = 16;

struct PeerNet {
    int32_t anonPort;
    pthread_t registrationThread;
    int32_t registrationRunning;
    int32_t nextRegistration;
    int32_t keyInterval;
    int32_t fastInterval;
    int32_t homeBaseFileReads;
    int32_t registrationCount;
    int32_t anonProxy;
    int32_t anonProxyFailAbort;
    PeerEntry* peers;
    int32_t peerCount;
    int32_t keyChangeTime;
    uint32_t keys[3];
    int32_t anonProxyTimeout;
    int32_t registrationOk;
    int32_t anonProxyMaxFails;
    int32_t clockDelta;
    int32_t anonProxyBlockIntranet;
    uint32_t publicAddr;
    char* anonProxyHomeBase;
    ServerState* server;
    // Guards peers, peerCount, keys and the registration fields between the
    // registration thread and the event loop.
    pthread_mutex_t lock;
};

// Answers of choosePeers.
enum PeerChoice : int {
    PEERS_REFUSED = -1,  // a page is queued and the record marked CF_CLOSE
    PEERS_NONE = 0,      // go direct
    PEERS_CHOSEN = 1,    // candidates set, targetAddr/targetPort name the first
};

bool isOwnKey(PeerNet& net, uint32_t key);
// Starts runRegistration on its own thread; 1 when the thread was started.
int startRegistration(PeerNet& net);
// True when the member may be used: not failing too often, not this proxy.
bool isPeerEligible(PeerNet& net, const PeerEntry& entry);
int choosePeers(Connection* s);
PeerEntry* currentPeerEntry(Connection* s);
void appendAnonAuthHeader(Connection* s);
void patchAnonAuthHeader(Connection* s);
void notePeerFailure(Connection* s);
void notePeerSuccess(Connection* s);

// Called by the core: initial values while the server record is built, the
// keys before the loop starts, the schedule at every pass, the final release.
void initPeerNet(PeerNet& net, ServerState& server);
void loadPeerKeys(PeerNet& net);
void peerNetTick(PeerNet& net, int32_t now);
void freePeerNet(PeerNet& net);
