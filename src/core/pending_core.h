#pragma once
// Functions of other subsystems that the core calls before their headers are
// on main. Each line moves to its owner's header as it lands.
#include <cstdint>
#include <cstdio>
#include <openssl/ssl.h>

struct Connection;
struct ServerState;

void writeAccessLogLine(Connection* c);
void detachResolve(Connection* c);
struct PeerNet;
void initPeerNet(PeerNet& net, ServerState& server);
void initBase64();
int checkConfig(ServerState& server, int32_t now);
int readConfig(ServerState& server);
struct StatsRecord;
int readHandler(Connection* c);
int writeHandler(Connection* c);
int tryNextCandidate(Connection* s);
int onResolved(Connection* c);
void peerNetTick(PeerNet& net, int32_t now);
void loadPeerKeys(PeerNet& net);
void freePeerNet(PeerNet& net);
void cleanOnIdle(ServerState& server);
void saveStatsRecord(const StatsRecord& record, FILE* out);
void loadStatsRecord(StatsRecord& record, FILE* in);
void setupTlsLocks();
void cleanupTlsLocks();
SSL_CTX* createTlsContext(ServerState& server);
