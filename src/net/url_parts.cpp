#include "net/url_parts.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// atoi without its undefined overflow: leading blanks and a sign, then
// digits, clamped to the 32-bit range; 0 when no digits follow.
int32_t readPort(const char* text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

int parseUrl(UrlParts* parts, const char* text) {
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        return 0;
    }
    const char* hostStart = text;
    if (colon[1] == '/') {
        parts->scheme.assign(text, colon - text);
        hostStart = colon + 1;
        while (*hostStart == '/') {
            hostStart++;
        }
    } else {
        // "host:port" is what a CONNECT request names.
        parts->scheme = "https";
    }

    // The host ends at the first ':'; with several, the last port wins.
    const char* hostEnd = nullptr;
    const char* walk = hostStart;
    parts->port = 0;
    for (; *walk != '\0' && *walk != '/'; walk++) {
        if (*walk == ':') {
            if (hostEnd == nullptr) {
                hostEnd = walk;
            }
            parts->port = readPort(walk + 1);
        }
    }
    if (hostEnd == nullptr) {
        hostEnd = walk;
    }
    parts->host.assign(hostStart, hostEnd - hostStart);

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

int32_t defaultPort(UrlParts* parts) {
    if (parts->port == 0) {
        parts->port = strcasecmp(parts->scheme.c_str(), "https") == 0 ? 443 : 80;
    }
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
