#pragma once
// The PROXY protocol preface (versions 1 and 2) that a load balancer in TCP
// mode sends before the client's own bytes, naming the client it relays.
// A pure reader over bytes; what a connection does with it is the relay's.
#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"

namespace marrowfen {

// Longest headers taken: version 1 allows 107 bytes with its line end;
// version 2 is 16 bytes and its length word, which may carry TLVs.
constexpr size_t kProxyV1MaxBytes = 107;
constexpr size_t kProxyV2MaxBytes = 536;

enum ProxyParseState {
    PROXY_NONE,       // the bytes do not begin with either signature
    PROXY_NEED_MORE,  // a header (or its signature) has begun but is not complete
    PROXY_DONE,
    PROXY_BAD,
};

enum ProxySourceFamily {
    PROXY_SOURCE_LOCAL,  // LOCAL or UNKNOWN: the connection's own address stands
    PROXY_SOURCE_IPV4,
    PROXY_SOURCE_IPV6,
    PROXY_SOURCE_UNIX,
};

struct ProxyHeader {
    ProxyParseState state;
    size_t used;  // with PROXY_DONE: bytes of the header, TLVs included
    ProxySourceFamily family;
    uint8_t source[16];   // IPv4 in its first 4 bytes; network byte order
    uint16_t sourcePort;  // host byte order
    const char* why;      // with PROXY_BAD: a short reason, a constant text
};

// Whether bytes begin with a signature: PROXY_NONE, PROXY_NEED_MORE (a
// proper prefix of one) or PROXY_DONE (a whole signature).
ProxyParseState proxySignature(const unsigned char* bytes, size_t n);
ProxyHeader parseProxyHeader(const unsigned char* bytes, size_t n);
// The source address of a PROXY_DONE header of either IP family (a mapped
// IPv6 source reads as IPv4). False for LOCAL and UNIX sources.
bool proxySourceAddress(const ProxyHeader& header, IpAddress* addr);

}  // namespace marrowfen
