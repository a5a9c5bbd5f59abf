#pragma once
#include <cstdint>

#include "base/timer_heap.h"
#include "http/after.h"

namespace marrowfen {

struct Connection;
struct ServerState;

// Waits for a busy port before giving up: 21 waits, 22 binds in all.
constexpr int kPortWaits = 21;
constexpr unsigned kPortWaitMicros = 5000000;
constexpr int32_t kServerInfoInterval = 600;
constexpr int kIdlePollMs = 5000;
// Clients taken from a listener in one pass; the rest wait for the next, so
// a flood of connects cannot starve the records already open.
constexpr int kAcceptBurst = 64;
// Out of descriptors with nobody idle to close: the listener rests this long.
constexpr int kAcceptPauseMs = 250;

// 1 after an orderly stop; 0 when it could not start or lost its peer port.
// It is prepareServer, then serveUntilStopped.
int runServer(ServerState& server);
// Everything before the first pass: limits, statistics, pid file, logs,
// signals, the listener. 1 when ready; 0 when it could not start; -1 when a
// stop came while it waited for the port.
int prepareServer(ServerState& server);
// The loop, until a stop (1) or the loss of the peer port (0), and the
// shutdown after it.
int serveUntilStopped(ServerState& server);
// The loop looks at c again before its next wait (c moved on outside a
// handler the loop called).
void markRecordChanged(Connection* c);
// The sleep between binds is a parameter so that tests need not wait 105 s.
using SleepMicros = void (*)(unsigned micros);
// openListener's options. Workers each accept on a socket of their own,
// all bound to one port (LISTEN_REUSE_PORT); the first bind goes without,
// so that a server already running there is not joined (LISTEN_BIND_ONLY:
// the bind and its wait for a busy port, then no listen).
// The main port takes both families on one socket (LISTEN_BOTH_FAMILIES);
// the peer port stays IPv4.
enum : int { LISTEN_REUSE_PORT = 0x1, LISTEN_BIND_ONLY = 0x2, LISTEN_BOTH_FAMILIES = 0x4 };
// address: an IPv4 or IPv6 address to bind to; null binds every address.
int openListener(ServerState& server, int port, SleepMicros sleep = nullptr, const char* address = nullptr,
                 int options = 0);
// Both answer 1 when a client was taken, 0 when none was waiting, -1 when the
// accept failed (errno tells why).
int acceptClient(ServerState& server, int listenFd);
int acceptTlsClient(ServerState& server, int listenFd);
// Makes room at the descriptor limit: closes the client longest in the
// middle of a head, else the idle client that has waited longest; answers 0
// when there is none.
int closeOldestIdleClient(ServerState& server);
// One descriptor held back so that "./server.info" can be saved at the limit.
void reserveSpareDescriptor();

// Another part of the server may add a descriptor of its own to the wait:
// ready(server, arg) runs in each pass that finds it readable.
using ExtraReady = void (*)(ServerState& server, void* arg);
bool watchExtraDescriptor(int fd, ExtraReady ready, void* arg);
void unwatchExtraDescriptor(int fd);
bool wantsRead(const Connection* c);
bool wantsWrite(const Connection* c);
// Carries out what a handler answered about c (http/after.h): the one
// place where a handler's record ends. False when c was destroyed.
bool actOn(Connection* c, After after);
// Timers of the loop, on Clock::wallMs(): fired(arg) runs in the first pass
// at or after the deadline, once; arming an armed timer moves it. Records'
// time limits are timers the loop keeps itself.
void addTimer(Timer& t, int64_t deadlineMs, TimerFired fired, void* arg);
void cancelTimer(Timer& t);
// Acts on the limits of c that are due at now (seconds): a client idle or
// in a head past its limit goes, an upstream past its limit tries the next
// address or sends the client the "Timed out" page. 1 when c was destroyed.
int checkLimits(Connection* c, int32_t now);
// checkLimits at now for every record not marked for closing; the count destroyed.
int checkTimeLimits(ServerState& server, int32_t now);
// closeOrRecycle for every record marked closing.
void closeMarkedRecords(ServerState& server);
void saveServerInfo(ServerState& server);
void loadServerInfo(ServerState& server);
void writePidFile(ServerState& server);
void shutdownServer(ServerState& server);

}  // namespace marrowfen
