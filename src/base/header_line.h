#pragma once
// Scanners of head lines, shared by the request and response parsers and
// the cache.
#include <strings.h>

#include <cstring>
#include <string>

#include "base/helpers.h"

namespace marrowfen {

// The text behind a header name (colon included) when the line starts with
// it in any case, or null.
// Compared inline, ASCII letters folded (what strncasecmp does in the C
// locale): most lines differ from most names at the first byte.
inline const char* headerValue(const char* line, const char* name) {
    size_t n = strlen(name);
    for (size_t i = 0; i < n; i++) {
        unsigned char a = static_cast<unsigned char>(line[i]), b = static_cast<unsigned char>(name[i]);
        if (a == b) continue;
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + ('a' - 'A'));
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
        if (a != b) return nullptr;  // the line's end included: no name holds a NUL
    }
    return line + n;
}

// Outside bytes as one log-safe line: printable ASCII kept, anything else
// (a line's own carriage return included) as \xNN, cut after `limit` bytes.
inline std::string shownText(const char* bytes, size_t n, size_t limit = 200) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    size_t shown = n < limit ? n : limit;
    for (size_t i = 0; i < shown; i++) {
        unsigned char ch = static_cast<unsigned char>(bytes[i]);
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            out += "\\x";
            out += digits[ch >> 4];
            out += digits[ch & 15];
        }
    }
    if (shown < n) out += "...";
    return out;
}

inline std::string shownText(const char* text) { return shownText(text, strlen(text)); }

// Calls each(item, length) for the items of a comma-separated header value,
// blanks and the line's carriage return trimmed, until it answers true.
template <typename Each>
void forEachListItem(const char* value, Each each) {
    for (const char* p = value; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char* end = p;
        while (*end && *end != ',') end++;
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r')) last--;
        if (each(p, static_cast<size_t>(last - p))) return;
        p = end;
    }
}

// Whether a comma-separated header value holds `token` in any case.
inline bool hasToken(const char* value, const char* token) {
    size_t n = strlen(token);
    bool found = false;
    forEachListItem(value, [&](const char* item, size_t length) {
        found = length == n && strncasecmp(item, token, n) == 0;
        return found;
    });
    return found;
}

}  // namespace marrowfen
