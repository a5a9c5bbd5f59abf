#include "net/proxy_protocol.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>

#include "base/number_parse.h"

namespace marrowfen {

namespace {

constexpr unsigned char kV1Signature[] = {'P', 'R', 'O', 'X', 'Y', ' '};
constexpr unsigned char kV2Signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2FixedBytes = 16;

ProxyParseState matchPrefix(const unsigned char* bytes, size_t n, const unsigned char* signature, size_t length) {
    if (memcmp(bytes, signature, std::min(n, length)) != 0) return PROXY_NONE;
    return n >= length ? PROXY_DONE : PROXY_NEED_MORE;
}

ProxyHeader withState(ProxyParseState state) {
    ProxyHeader h{};
    h.state = state;
    return h;
}

ProxyHeader bad(const char* why) {
    ProxyHeader h = withState(PROXY_BAD);
    h.why = why;
    return h;
}

// A port field of version 1: 1 to 5 digits, at most 65535.
bool readPort(const char* text, uint16_t* port) {
    NumberRead read = readDecimal(text, 65535);
    if (!numberFits(read) || *read.end != '\0' || read.end - text > 5) return false;
    *port = static_cast<uint16_t>(read.value);
    return true;
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...".
ProxyHeader parseV1(const unsigned char* bytes, size_t n) {
    size_t limit = std::min(n, kProxyV1MaxBytes);
    const void* lf = memchr(bytes, '\n', limit);
    if (!lf) return n >= kProxyV1MaxBytes ? bad("version 1 line longer than 107 bytes") : withState(PROXY_NEED_MORE);
    size_t lineLength = static_cast<size_t>(static_cast<const unsigned char*>(lf) - bytes);
    if (lineLength == 0 || bytes[lineLength - 1] != '\r') return bad("version 1 line not ended by CR LF");
    char line[kProxyV1MaxBytes + 1];
    memcpy(line, bytes, lineLength - 1);
    line[lineLength - 1] = '\0';
    if (memchr(line, '\0', lineLength - 1)) return bad("NUL in the version 1 line");

    ProxyHeader h{};
    h.state = PROXY_DONE;
    h.used = lineLength + 1;
    const char* rest = line + sizeof kV1Signature;
    if (strncmp(rest, "UNKNOWN", 7) == 0 && (rest[7] == '\0' || rest[7] == ' ')) {
        h.family = PROXY_SOURCE_LOCAL;
        return h;
    }
    // Exactly five fields after the signature, one space apart.
    char* fields[5];
    int count = 0;
    char* p = line + sizeof kV1Signature;
    for (;;) {
        if (count == 5) return bad("version 1 line with too many fields");
        fields[count++] = p;
        char* space = strchr(p, ' ');
        if (!space) break;
        *space = '\0';
        p = space + 1;
    }
    if (count != 5) return bad("version 1 line with too few fields");
    int af;
    if (strcmp(fields[0], "TCP4") == 0) {
        af = AF_INET;
        h.family = PROXY_SOURCE_IPV4;
    } else if (strcmp(fields[0], "TCP6") == 0) {
        af = AF_INET6;
        h.family = PROXY_SOURCE_IPV6;
    } else {
        return bad("version 1 protocol neither TCP4, TCP6 nor UNKNOWN");
    }
    uint8_t destination[16];
    uint16_t destinationPort;
    if (inet_pton(af, fields[1], h.source) != 1 || inet_pton(af, fields[2], destination) != 1)
        return bad("version 1 address unreadable");
    if (!readPort(fields[3], &h.sourcePort) || !readPort(fields[4], &destinationPort))
        return bad("version 1 port unreadable");
    return h;
}

uint16_t bigEndian16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

ProxyHeader parseV2(const unsigned char* bytes, size_t n) {
    if (n < kV2FixedBytes) return withState(PROXY_NEED_MORE);
    unsigned version = bytes[12] >> 4, command = bytes[12] & 0xF;
    unsigned family = bytes[13] >> 4, transport = bytes[13] & 0xF;
    size_t length = bigEndian16(bytes + 14);
    if (version != 2) return bad("version 2 signature with another version");
    if (command > 1) return bad("version 2 command neither LOCAL nor PROXY");
    if (kV2FixedBytes + length > kProxyV2MaxBytes) return bad("version 2 header longer than 536 bytes");
    if (n < kV2FixedBytes + length) return withState(PROXY_NEED_MORE);

    ProxyHeader h{};
    h.state = PROXY_DONE;
    h.used = kV2FixedBytes + length;
    h.family = PROXY_SOURCE_LOCAL;
    // LOCAL: the balancer's own connection (a health check); its address
    // block, whatever it holds, is passed over like the TLVs behind it.
    if (command == 0) return h;
    if (family == 0) return h;  // PROXY over an unspecified family: as UNKNOWN
    if (transport != 1) return bad("version 2 transport other than a stream");
    const unsigned char* block = bytes + kV2FixedBytes;
    switch (family) {
    case 1:
        if (length < 12) return bad("version 2 IPv4 address block too short");
        h.family = PROXY_SOURCE_IPV4;
        memcpy(h.source, block, 4);
        h.sourcePort = bigEndian16(block + 8);
        return h;
    case 2:
        if (length < 36) return bad("version 2 IPv6 address block too short");
        h.family = PROXY_SOURCE_IPV6;
        memcpy(h.source, block, 16);
        h.sourcePort = bigEndian16(block + 32);
        return h;
    case 3:
        if (length < 216) return bad("version 2 UNIX address block too short");
        h.family = PROXY_SOURCE_UNIX;
        return h;
    default:
        return bad("version 2 address family unknown");
    }
}

}  // namespace

ProxyParseState proxySignature(const unsigned char* bytes, size_t n) {
    ProxyParseState v1 = matchPrefix(bytes, n, kV1Signature, sizeof kV1Signature);
    if (v1 != PROXY_NONE) return v1;
    return matchPrefix(bytes, n, kV2Signature, sizeof kV2Signature);
}

ProxyHeader parseProxyHeader(const unsigned char* bytes, size_t n) {
    ProxyParseState signature = proxySignature(bytes, n);
    if (signature != PROXY_DONE) return withState(signature);
    return bytes[0] == 'P' ? parseV1(bytes, n) : parseV2(bytes, n);
}

bool proxySourceAddress(const ProxyHeader& header, IpAddress* addr) {
    if (header.family == PROXY_SOURCE_IPV4) {
        uint32_t v4 = 0;
        memcpy(&v4, header.source, 4);
        *addr = ipv4Address(v4);
        return true;
    }
    if (header.family != PROXY_SOURCE_IPV6) return false;
    memcpy(addr->bytes, header.source, sizeof addr->bytes);
    return true;
}

}  // namespace marrowfen
