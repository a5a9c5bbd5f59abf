#pragma once
#include <pthread.h>
#include <cstdint>

#include "records/peer_records.h"

namespace marrowfen {

struct ServerState;
struct Connection;

// Answers of choosePeers (http/router.h) and pickPeers.
enum PeerChoice : int {
    PEERS_REFUSED = -1,  // choosePeers: a page is queued and the record marked closing
    PEERS_NONE = 0,      // go direct
    PEERS_CHOSEN = 1,    // candidates set, targetAddr/targetPort name the first
};

// Keys: the current, the previous and the one before are accepted.
bool isOwnKey(PeerNet& net, uint32_t key);
void loadPeerKeys(PeerNet& net);
void savePeerKeys(PeerNet& net);
void rotateKeyIfDue(PeerNet& net);

// Registration with the home base. startRegistration starts runRegistration
// on its own thread (cancelling one still running); 1 when it was started.
int startRegistration(PeerNet& net);
void runRegistration(PeerNet& net);
int registerWithHomeBase(PeerNet& net);
int registerAt(PeerNet& net, const char* prefix);
int fetchPeerList(PeerNet& net, const char* prefix);
// Parses a registration answer body; on success hands the peer list to the
// event loop (pendingPeers) and notes the clock delta and public address.
int acceptHomeBaseAnswer(PeerNet& net, const unsigned char* body, int32_t length, int32_t now);
// Replaces the peer list; event-loop thread only.
void installPeerList(PeerNet& net, const unsigned char* bytes, int32_t length);

// Choice of peers for one request.
// True when the member may be used: not failing too often, not this proxy.
bool isPeerEligible(PeerNet& net, const PeerEntry& entry);
// Home-base time before which a registration is stale.
uint32_t peerFreshnessLimit(PeerNet& net);
// The members to try for s, or PEERS_REFUSED with the text of the page the
// client must get (refusal) when the network has to abort.
int pickPeers(Connection* s, const char** refusal);
PeerEntry* currentPeerEntry(Connection* s);
// "Anon-Proxy-Authorization: %08x\r\n" for the current candidate into
// buffer (kAnonAuthBufferSize bytes); answers its length, 0 without one.
int buildAnonAuthHeader(Connection* s, char* buffer);
void appendAnonAuthHeader(Connection* s);
void patchAnonAuthHeader(Connection* s);
void notePeerFailure(Connection* s);
void notePeerSuccess(Connection* s);

// Called by the core: initial values while the server record is built, the
// keys before the loop starts, the schedule at every pass, the final release.
void initPeerNet(PeerNet& net, ServerState& server);
void peerNetTick(PeerNet& net, int32_t now);
// The master of workers: its view into the shared copy now; whether its
// registration thread runs (no fork while it may hold a lock).
void sharePeerNet(PeerNet& net);
bool registrationBusy(PeerNet& net);
void freePeerNet(PeerNet& net);

}  // namespace marrowfen
