#include "cache/cache_sharing.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/header_line.h"
#include "records/connection.h"

namespace marrowfen {

namespace {

// Calls each(token, parameters) for the comma-separated tokens of a header
// value, each trimmed and in lower case, its parameters (after ';') apart.
template <typename Each>
void forEachToken(const char* value, Each each) {
    const char* p = value;
    while (*p) {
        const char* end = p + strcspn(p, ",");
        std::string item(p, static_cast<size_t>(end - p));
        size_t semicolon = item.find(';');
        std::string params = semicolon == std::string::npos ? "" : item.substr(semicolon + 1);
        std::string token = item.substr(0, semicolon);
        size_t first = token.find_first_not_of(" \t\r");
        size_t last = token.find_last_not_of(" \t\r");
        token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
        for (char& ch : token) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (!token.empty()) each(token, params);
        p = *end ? end + 1 : end;
    }
}

// Whether a Cache-Control value holds public, must-revalidate or s-maxage:
// the tokens as forEachToken reads them (parameters and blanks cut off, any
// case), without making a string of each.
bool allowsSharedCopy(const char* value) {
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
    for (const char* p = value; *p;) {
        const char* end = p + strcspn(p, ",");
        const char* stop = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        if (!stop) stop = end;
        const char* from = p;
        while (from < stop && blank(*from)) from++;
        while (stop > from && blank(stop[-1])) stop--;
        size_t n = static_cast<size_t>(stop - from);
        if ((n == 6 && strncasecmp(from, "public", 6) == 0) ||
            (n == 15 && strncasecmp(from, "must-revalidate", 15) == 0) ||
            (n >= 8 && strncasecmp(from, "s-maxage", 8) == 0))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

uint32_t codingBit(const std::string& name) {
    if (name == "gzip" || name == "x-gzip") return CE_GZIP;
    if (name == "deflate") return CE_DEFLATE;
    if (name == "br") return CE_BR;
    if (name == "zstd") return CE_ZSTD;
    if (name == "identity") return 0;
    return CE_OTHER_CODING;
}

// A weight of zero ("q=0", "q=0.000") refuses the coding.
bool refused(const std::string& params) {
    size_t q = params.find("q=");
    if (q == std::string::npos) q = params.find("Q=");
    return q != std::string::npos && strtod(params.c_str() + q + 2, nullptr) <= 0.0;
}

// The codings a client takes: the named ones, and with "*" all others it
// did not refuse.
uint32_t acceptedCodings(const char* value) {
    uint32_t accepted = 0, named = 0;
    bool star = false;
    forEachToken(value, [&](const std::string& token, const std::string& params) {
        if (token == "*") {
            star = !refused(params);
            return;
        }
        uint32_t bit = codingBit(token) & ~CE_OTHER_CODING;
        named |= bit;
        if (!refused(params)) accepted |= bit;
    });
    if (star) accepted |= (CE_GZIP | CE_DEFLATE | CE_BR | CE_ZSTD) & ~named;
    return accepted;
}

}  // namespace

uint32_t contentCodings(const char* value) {
    uint32_t bits = 0;
    forEachToken(value, [&](const std::string& token, const std::string&) { bits |= codingBit(token); });
    return bits;
}

uint32_t varyBits(const char* value) {
    uint32_t bits = 0;
    forEachToken(value, [&](const std::string& token, const std::string&) {
        bits |= token == "accept-encoding" ? CE_VARIES : ~0u;
    });
    return bits;
}

void noteCacheRequestHeader(Connection* s, const char* line) {
    uint32_t& sharing = upstreamOf(s)->cacheWrite.sharing;
    const char* v;
    if (headerValue(line, "authorization:")) {
        sharing |= CE_AUTHORIZATION;
    } else if (headerValue(line, "range:")) {
        // A part is fetched from the origin and relayed as it comes: neither
        // the stored copy nor a 304 for it answers.
        sharing |= CE_RANGE;
        s->flags |= CF_NO_READ;
        if (s->partner) s->partner->flags |= CF_NO_READ;
    } else if ((v = headerValue(line, "accept-encoding:"))) {
        sharing = (sharing & ~CE_CODINGS) | acceptedCodings(v);
    }
}

void noteCacheResponseLine(Connection* s, const char* line, bool statusLine) {
    uint32_t& sharing = upstreamOf(s)->cacheWrite.sharing;
    if (statusLine) {
        // A new head (the real one after an interim 1xx): what the earlier
        // one said does not count, and the file starts here.
        sharing &= ~(CE_SHARED | CE_VARIES);
        if (s->partner) {
            sharing |= CE_HEAD_MARKED;
            upstreamOf(s)->cacheWrite.headMark = s->partner->bytesOut + pendingOutput(s->partner);
        }
        return;
    }
    // Every line of every response comes here: most begin with none of the
    // names' letters.
    char first = static_cast<char>(line[0] | 0x20);
    if (first != 's' && first != 'v' && first != 'c') return;
    const char* v;
    if (headerValue(line, "set-cookie:") || headerValue(line, "set-cookie2:")) {
        s->flags |= CF_NO_WRITE;
    } else if ((v = headerValue(line, "vary:"))) {
        uint32_t bits = varyBits(v);
        if (bits & ~CE_VARIES) s->flags |= CF_NO_WRITE;
        sharing |= bits & CE_VARIES;
    } else if ((v = headerValue(line, "cache-control:"))) {
        if (allowsSharedCopy(v)) sharing |= CE_SHARED;
    }
}

}  // namespace marrowfen
