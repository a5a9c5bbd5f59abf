#pragma once
#include <sys/socket.h>
#include <cstdint>

namespace marrowfen {

struct Connection;

// Answers of handleSocksInput.
enum SocksAnswer : int {
    SOCKS_CLOSE = 0,    // close the connection
    SOCKS_HANDLED = 1,  // call again while input remains and the head is not done
    SOCKS_MORE = 2,     // a message is incomplete: wait for more input
};

// SOCKS stages of a client record (its socksStage).
constexpr int32_t kSocksFirstMessage = 0;
constexpr int32_t kSocksRequest = 1;
constexpr int32_t kSocksLogin = 2;  // SOCKS 5: user name and password (RFC 1929) come next
// SOCKS 4, relaying: the rest of a user id that did not end within the
// request's read is dropped as it arrives (trimSocks4UserId).
constexpr int32_t kSocks4UserIdRest = 3;

// Commands of a SOCKS request.
constexpr unsigned char kSocksConnect = 1;
constexpr unsigned char kSocksBind = 2;

// The relay prefix between members: "~", the next member's key (4 bytes,
// big-endian), a count of bytes to skip, those bytes, then the request.
constexpr int32_t kRelayPrefixLength = 6;

// Consumes the start of client c's input while c is in SOCKS mode.
int handleSocksInput(Connection* c);

// Queues the SOCKS success reply on client c once its direct connect has
// started (or its bind socket listens).
void sendSocksSuccess(Connection* c);
// The success reply naming from, in version 4 or 5 (then in the address's
// own family).
void queueSocksReply(Connection* c, const sockaddr_storage& from, bool version4);

// Makes server record s listen on all local addresses at its targetPort;
// 1, or 0 after logging why.
int bindSocksPort(Connection* s);

}  // namespace marrowfen
