#pragma once
#include <cstdint>

#include "http/after.h"

namespace marrowfen {

struct Connection;

// Free space offered to every read; a read may fill the buffer up to one
// byte below its capacity.
constexpr int32_t kReadReserve = 4000;
// A record is not read while its partner has this many unsent bytes queued:
// a fast sender cannot grow a slow receiver's queue without bound.
constexpr int32_t kFlowControlMark = 32000;
// Space reserved for a read in relay mode. With the flow-control mark it
// bounds what a stalled exchange holds to about 64 KB. A body known to be
// shorter gets only the room it needs.
constexpr int32_t kRelayReadReserve = kFlowControlMark;
// Most space offered to one relay read, when the partner's socket can take
// that much at once: large reads keep bodies moving with few system calls.
constexpr int32_t kRelayReadMax = 1 << 20;

// First bytes that switch a fresh client record into SOCKS mode.
constexpr unsigned char kSocks4Version = 4;
constexpr unsigned char kSocks5Version = 5;
constexpr unsigned char kPeerRelayPrefix = 126;

// The record is readable.
After readHandler(Connection* c);
// Ends the head of a request that waited for the login command: routes it
// again and relays what followed.
After resumeRequest(Connection* c);
// The record is writable.
After writeHandler(Connection* c);
// Sends what a plain socket takes now, without waiting for writability;
// answers 1 when out has drained, 0 when bytes remain. A failure is left to
// the wait, which reports it as writeHandler would.
int writeNow(Connection* c);
// Output of c may be sent at once, without waiting for writability: a plain
// socket known to be connected, whose queue is not better sent in one piece
// later. The loop asks this after every record it served.
bool writesAtOnce(const Connection* c);
// A client whose upstream has begun a response head holds its output until
// the head is whole: the cache copy is taken from the queued head at its end.
bool headArriving(const Connection* c);
// A client that has taken nothing for a while: a queue grown for its large
// reads goes back to small storage, so that a stalled client holds little
// more than what it has not taken.
void shrinkStalledQueue(Connection* c);
// Whether shrinkStalledQueue would shrink the queue once c has stalled.
bool stalledQueueShrinks(const Connection* c);
// Ends the exchange of a server-side record whose body is complete (the
// partner drains: enterResponseDone) and answers 0; otherwise answers 1.
int endOfBodyCheck(Connection* c);
// Bookkeeping over newly received bytes of a chunked body; answers 0 when
// the transfer must be aborted (a chunk-size line that is too long or not a
// size), else 1.
int trackChunks(Connection* c, const char* bytes, int32_t n);
// The upstream connect of tunnel or SOCKS record s has been confirmed: its
// client hears so now, and not before.
void tunnelEstablished(Connection* s);
// Drops the rest of a SOCKS4 user id from the partner's queue.
void trimSocks4UserId(Connection* c);

}  // namespace marrowfen
