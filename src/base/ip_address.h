#pragma once
// An address of either family in one form: IPv6 bytes, an IPv4 address held
// as its mapped form ::ffff:a.b.c.d, so that a dual-stack socket's view of an
// IPv4 client and the address itself compare equal.
#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace marrowfen {

struct IpAddress {
    uint8_t bytes[16];  // network order; all zero: no address
    bool operator==(const IpAddress& other) const { return memcmp(bytes, other.bytes, sizeof bytes) == 0; }
    // Numeric order; every IPv4 address sorts inside ::ffff:0:0/96.
    std::strong_ordering operator<=>(const IpAddress& other) const {
        return memcmp(bytes, other.bytes, sizeof bytes) <=> 0;
    }
};

struct IpAddressHash {
    size_t operator()(const IpAddress& a) const {
        uint64_t halves[2];
        memcpy(halves, a.bytes, sizeof halves);
        return std::hash<uint64_t>()(halves[0] * 31 + halves[1]);
    }
};

// Room for the longest text formatIpAddress writes, and its terminator.
constexpr int kIpTextSize = 46;

inline IpAddress ipv4Address(uint32_t networkOrder) {
    IpAddress a{};
    a.bytes[10] = a.bytes[11] = 0xff;
    memcpy(a.bytes + 12, &networkOrder, 4);
    return a;
}

inline bool isIpv4(const IpAddress& a) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.bytes, kMapped, sizeof kMapped) == 0;
}

// The IPv4 address in network order; 0 for an IPv6 one.
inline uint32_t ipv4Of(const IpAddress& a) {
    uint32_t v = 0;
    if (isIpv4(a)) memcpy(&v, a.bytes + 12, 4);
    return v;
}

inline bool isUnset(const IpAddress& a) { return a == IpAddress{}; }

// ::1
inline IpAddress ipv6Loopback() {
    IpAddress a{};
    a.bytes[15] = 1;
    return a;
}

// Four dotted decimal numbers, or IPv6 text as inet_pton reads it (no zone).
bool parseIpAddress(const char* text, IpAddress* out);
// RFC 5952 text (lower case, longest zero run as "::", never for a single
// group); an IPv4 or mapped address as dotted decimal. Answers the length.
int formatIpAddress(const IpAddress& a, char* out);
std::string ipText(const IpAddress& a);
// The text as a URL's host carries it, and as it stands before ":port": an
// IPv6 address in brackets. out holds kIpTextSize + 2 bytes.
int formatIpHost(const IpAddress& a, char* out);
std::string ipHostText(const IpAddress& a);

// A sockaddr of the address's own family (IPv4 for mapped addresses), port
// in network order; answers its length.
socklen_t toSockaddr(const IpAddress& a, uint16_t port, sockaddr_storage* out);
// The address (mapped IPv4 folded into IPv4 form) and network-order port of
// an AF_INET or AF_INET6 sockaddr; false for another family.
bool fromSockaddr(const sockaddr* from, IpAddress* addr, uint16_t* port);

}  // namespace marrowfen
