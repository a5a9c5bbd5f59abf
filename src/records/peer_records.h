#pragma once
#include <pthread.h>
#include <cstdint>

namespace marrowfen {

struct ServerState;

// One member as the home base lists it; 16 bytes, kept as received except
// for time, which is converted to host order when the list is installed.
struct PeerEntry {
    uint32_t addr;  // network byte order
    uint16_t port;  // network byte order
    uint8_t fails;
    uint8_t unused;
    uint32_t key;   // big-endian as registered
    uint32_t time;  // home-base time of the registration; 0 marks an older duplicate
};
static_assert(sizeof(PeerEntry) == 16);

constexpr int kMaxPeers = 16;
constexpr int kMaxCandidates = 5;
// "Anon-Proxy-Authorization: %08x\r\n"
constexpr int kAnonAuthLineLength = 36;
constexpr int kAnonAuthBufferSize = 128;
// Bytes of the home-base answer before the header block's second word.
constexpr int32_t kAnswerMinimum = 16;

// What a worker takes from the master of the peer network.
struct PeerView {
    int32_t registrationRunning;
    int32_t registrationOk;
    int32_t clockDelta;
    uint32_t publicAddr;
    int32_t keyChangeTime;
    uint32_t keys[3];
    int32_t peerCount;
    PeerEntry peers[kMaxPeers];
};

// The view in memory the workers share: the master writes it with
// generation odd while it changes, a worker copies it when generation moved
// on and stayed even meanwhile.
struct PeerShare {
    uint32_t generation;
    int32_t registrationWanted;  // set by a worker asked to register, cleared by the master
    PeerView view;
};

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
    // Guards the keys and the fields the registration thread writes; taken
    // again by the same thread is allowed (recursive).
    pthread_mutex_t lock;
    // Pause after a failed registration attempt, seconds; tests shorten it.
    int32_t retryPauseSeconds;
    // registrationThread holds a thread that has not been joined yet.
    int32_t threadStarted;
    // A list downloaded by the registration thread, waiting for the event
    // loop to install it (the loop alone touches connections and peers).
    unsigned char* pendingPeers;
    int32_t pendingLength;
    // With workers: the shared copy; the master writes it (shareFollows 0),
    // workers follow it and never register themselves.
    PeerShare* share;
    int32_t shareFollows;
    uint32_t shareSeen;
};

}  // namespace marrowfen
