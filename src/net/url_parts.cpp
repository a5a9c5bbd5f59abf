#include "net/url_parts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/number_parse.h"
#include "base/number_text.h"

namespace marrowfen {

namespace {

// The port behind a ':': leading blanks, then digits, with more than 32 bits
// held at INT32_MAX. No digits before the host part ends leaves the default
// (0); a word or a sign there is no port at all (-1), which no caller takes.
int32_t readPort(const char* text) {
    NumberRead port = readDecimal(skipBlanks(text), INT32_MAX);
    if (!port.empty) {
        return static_cast<int32_t>(port.value);
    }
    return *port.end == '\0' || *port.end == '/' || *port.end == ':' ? 0 : -1;
}

// Where the host of a URL text begins: behind "scheme:" and its slashes, or
// at the start of a "host:port" CONNECT target. Null without a ':'.
const char* hostStartOf(const char* text) {
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        return nullptr;
    }
    if (colon[1] != '/') {
        return text;
    }
    const char* hostStart = colon + 1;
    while (*hostStart == '/') {
        hostStart++;
    }
    return hostStart;
}

// The host ends at the first ':' or '/', a bracketed one behind its ']'.
const char* hostEndOf(const char* hostStart) {
    if (*hostStart == '[') {
        const char* close = strchr(hostStart, ']');
        if (close != nullptr && close < hostStart + strcspn(hostStart, "/")) return close + 1;
    }
    return hostStart + strcspn(hostStart, ":/");
}

// The address inside "[...]": IPv6 text alone, no zone.
bool bracketedAddress(const std::string& host, IpAddress* addr) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    std::string inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string::npos && parseIpAddress(inner.c_str(), addr);
}

}  // namespace

int parseUrl(UrlParts* parts, const char* text) {
    const char* hostStart = hostStartOf(text);
    if (hostStart == nullptr) {
        return 0;
    }
    if (hostStart != text) {
        parts->scheme.assign(text, strchr(text, ':') - text);
    } else {
        // "host:port" is what a CONNECT request names.
        parts->scheme = "https";
    }

    const char* hostEnd = hostEndOf(hostStart);
    // Into the parts' own string: its room serves the next request too.
    std::string& host = parts->host;
    host.assign(hostStart, hostEnd - hostStart);
    IpAddress literal{};
    // An IPv6 literal is the only host with brackets, and one with a zone
    // (or anything else inet_pton does not read) is no URL of ours.
    if (host.find_first_of("[]") != std::string::npos && !bracketedAddress(host, &literal)) return 0;
    if (host[0] == '[' && *hostEnd != '\0' && *hostEnd != ':' && *hostEnd != '/') return 0;
    // With several ':', the last port wins.
    const char* walk = host[0] == '[' ? hostEnd : hostStart;
    parts->port = 0;
    for (; *walk != '\0' && *walk != '/'; walk++) {
        if (*walk == ':') {
            parts->port = readPort(walk + 1);
        }
    }

    const char* question = strchr(walk, '?');
    if (question == nullptr) {
        parts->path = walk;
        parts->query.clear();
    } else {
        parts->path.assign(walk, question - walk);
        parts->query = question + 1;
    }
    return 1;
}

void freeUrlParts(UrlParts* parts) {
    // Swapping with empty strings gives the storage back, unlike clear().
    std::string().swap(parts->scheme);
    std::string().swap(parts->host);
    std::string().swap(parts->path);
    std::string().swap(parts->query);
    parts->port = 0;
}

int32_t schemePort(const std::string& scheme) { return strcasecmp(scheme.c_str(), "https") == 0 ? 443 : 80; }

int32_t defaultPort(UrlParts* parts) {
    if (parts->port == 0) parts->port = schemePort(parts->scheme);
    return parts->port;
}

void percentEncode(char* dest, size_t size, const char* text) {
    if (size == 0) {
        return;
    }
    static const char hex[] = "0123456789abcdef";
    size_t out = 0;
    // Room is checked before each byte so that a full %xx and the
    // terminator always fit.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0 && out + 4 < size; p++) {
        unsigned char ch = *p;
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (plain) {
            dest[out++] = static_cast<char>(ch);
        } else {
            dest[out++] = '%';
            dest[out++] = hex[ch >> 4];
            dest[out++] = hex[ch & 0xf];
        }
    }
    dest[out] = '\0';
}

bool hostLiteral(const char* host, IpAddress* addr) {
    in_addr v4{};
    if (*host != '\0' && *host != '[' && inet_aton(host, &v4) != 0) {
        *addr = ipv4Address(v4.s_addr);
        return true;
    }
    return *host == '[' && bracketedAddress(host, addr);
}

std::string canonicalHost(const std::string& host) {
    IpAddress literal{};
    if (bracketedAddress(host, &literal)) return ipHostText(literal);
    std::string name = host;
    for (char& ch : name) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    size_t end = name.find_last_not_of('.');
    if (end != std::string::npos) {
        name.resize(end + 1);
    }
    // Every spelling the address conversion reads (octal, hexadecimal, one
    // 32-bit number, "a.b.c") is the address routing connects to.
    in_addr addr{};
    if (!name.empty() && inet_aton(name.c_str(), &addr) != 0) {
        char dotted[16];
        return std::string(dotted, static_cast<size_t>(formatDotted(addr.s_addr, dotted)));
    }
    return name;
}

void settleHost(char** url, UrlParts* parts) {
    std::string host = canonicalHost(parts->host);
    if (host == parts->host) {
        return;
    }
    parts->host = host;
    const char* hostStart = *url != nullptr ? hostStartOf(*url) : nullptr;
    if (hostStart == nullptr) {
        return;
    }
    const char* hostEnd = hostEndOf(hostStart);
    std::string text(*url, hostStart - *url);
    text += host;
    text += hostEnd;
    free(*url);
    *url = mustStrdup(text.c_str());
}

}  // namespace marrowfen
