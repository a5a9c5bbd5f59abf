#pragma once
#include <cstdint>

struct Connection;
struct ServerState;

// Waits for a busy port before giving up: 21 waits, 22 binds in all.
constexpr int kPortWaits = 21;
constexpr unsigned kPortWaitMicros = 5000000;
constexpr int32_t kServerInfoInterval = 600;
constexpr int kIdlePollMs = 5000;
constexpr int32_t kPeerDiscountSeconds = 5;

int runServer(ServerState& server);
// The sleep between binds is a parameter so that tests need not wait 105 s.
using SleepMicros = void (*)(unsigned micros);
int openListener(ServerState& server, int port, SleepMicros sleep = nullptr);
void acceptClient(ServerState& server, int listenFd);
void acceptTlsClient(ServerState& server, int listenFd);
bool wantsRead(const Connection* c);
bool wantsWrite(const Connection* c);
bool stillConnecting(const Connection* c);
int sweepTimeouts(ServerState& server);
void saveServerInfo(ServerState& server);
void loadServerInfo(ServerState& server);
void writePidFile(ServerState& server);
void shutdownServer(ServerState& server);
