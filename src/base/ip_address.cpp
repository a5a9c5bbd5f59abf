/*
 * Converts between text, socket addresses and the 16-byte IpAddress. IPv4 takes its own branch
 * when writing, chosen by isIpv4 from the mapped prefix, so callers need not track the family.
 * Ports pass through in network order, never swapped here.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>

#include "base/number_text.h"

namespace marrowfen {

bool parseIpAddress(const char* text, IpAddress* out) {
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        *out = ipv4Address(v4.s_addr);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) != 1) return false;
    memcpy(out->bytes, &v6, sizeof out->bytes);
    return true;
}

int formatIpAddress(const IpAddress& a, char* out) {
    if (isIpv4(a)) return formatDotted(ipv4Of(a), out);
    uint16_t groups[8];
    for (int i = 0; i < 8; i++) groups[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
    // The first longest run of two or more zero groups becomes "::".
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) j++;
        // Starting from a length of 1 leaves a single zero group alone, and the strict comparison
        // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static const char hex[] = "0123456789abcdef";
    int n = 0;
    for (int i = 0; i < 8; i++) {
        if (i == bestStart) {
            out[n++] = ':';
            // A group before the run has already written its own colon, so only a run at the very
            // start adds both. For ::1 the run covers groups 0 to 6, and the loop goes on at group
            // 7.
            if (i == 0) out[n++] = ':';
            i += bestLength - 1;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (groups[i] >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit always stays: 0x0db8 gives "db8" and a
            // zero group gives "0".
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            out[n++] = hex[digit];
        }
        if (i != 7) out[n++] = ':';
    }
    out[n] = '\0';
    return n;
}

std::string ipText(const IpAddress& a) {
    char text[kIpTextSize];
    return std::string(text, static_cast<size_t>(formatIpAddress(a, text)));
}

int formatIpHost(const IpAddress& a, char* out) {
    if (isIpv4(a)) return formatIpAddress(a, out);
    out[0] = '[';
    int n = 1 + formatIpAddress(a, out + 1);
    out[n++] = ']';
    out[n] = '\0';
    return n;
}

std::string ipHostText(const IpAddress& a) {
    char text[kIpTextSize + 2];
    return std::string(text, static_cast<size_t>(formatIpHost(a, text)));
}

socklen_t toSockaddr(const IpAddress& a, uint16_t port, sockaddr_storage* out) {
    // Clears the fields not set below, such as the IPv6 scope and flow label.
    memset(out, 0, sizeof *out);
    if (isIpv4(a)) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = port;
        in->sin_addr.s_addr = ipv4Of(a);
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    memcpy(&in6->sin6_addr, a.bytes, sizeof a.bytes);
    return sizeof *in6;
}

bool fromSockaddr(const sockaddr* from, IpAddress* addr, uint16_t* port) {
    if (from->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(from);
        *addr = ipv4Address(in->sin_addr.s_addr);
        *port = in->sin_port;
        return true;
    }
    if (from->sa_family != AF_INET6) return false;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    // A mapped IPv4 address needs no conversion, as its bytes already are the form ipv4Address
    // builds.
    memcpy(addr->bytes, &in6->sin6_addr, sizeof addr->bytes);
    *port = in6->sin6_port;
    return true;
}

}  // namespace marrowfen
