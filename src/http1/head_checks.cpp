/*
 * Judges the lines of a message head one at a time and edits out the fields a hop must drop. The
 * line checks stop at the first fault they find and answer it as a HeadFault, which faultText and
 * faultStatus turn into words and a status. Framing spans several lines: framingLineCheck gathers
 * the length and the chunked flag in variables its caller owns, and requestFramingCheck judges the
 * two together. For Connection, addConnectionNames builds a list of names that removeNamedFields
 * can then apply to a whole head.
 */
#include "http1/head_checks.h"

#include <strings.h>
#include <cstring>

#include "base/header_line.h"
#include "base/helpers.h"
#include "base/number_parse.h"

namespace marrowfen {

namespace {

// Filled at compile time and indexed by a byte's unsigned value. Bytes from 128 up stay false, as
// do blanks, control bytes and the colon, so a scan over a field name stops at its colon.
struct TokenTable {
    bool in[256] = {};
    constexpr TokenTable() {
        for (int ch = '0'; ch <= '9'; ch++) in[ch] = true;
        for (int ch = 'a'; ch <= 'z'; ch++) in[ch] = in[ch - 'a' + 'A'] = true;
        for (const char* p = "!#$%&'*+-.^_`|~"; *p; p++) in[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr TokenTable kToken;

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

// A carriage return other than the line's last byte, or a NUL.
HeadFault controlFault(const char* line, size_t n) {
    // A NUL is looked for first, since string functions that read the line later would stop at it
    // and miss the rest.
    if (memchr(line, '\0', n)) return HeadFault::NulInHead;
    // The first carriage return is enough: if it is the last byte there is no other, and if it
    // stands earlier the line is at fault.
    const char* cr = static_cast<const char*>(memchr(line, '\r', n));
    if (cr && cr != line + n - 1) return HeadFault::CrInsideLine;
    return HeadFault::None;
}

}  // namespace

const char* faultText(HeadFault why) {
    switch (why) {
    case HeadFault::None:
        return nullptr;
    case HeadFault::NulInHead:
        return "NUL in the head";
    case HeadFault::CrInsideLine:
        return "carriage return inside a line";
    case HeadFault::ExtraBlanks:
        return "extra blanks in the request line";
    case HeadFault::NoProtocol:
        return "no protocol in the request line";
    case HeadFault::TargetTooLong:
        return "target too long";
    case HeadFault::VersionNotNumber:
        return "HTTP version is not a number";
    case HeadFault::ObsFold:
        return "obs-fold line";
    case HeadFault::NoColon:
        return "header line without a colon";
    case HeadFault::BlankBeforeColon:
        return "whitespace between a field name and its colon";
    case HeadFault::NameOutsideTokens:
        return "field name outside the token characters";
    case HeadFault::EmptyName:
        return "empty field name";
    case HeadFault::LengthNotNumber:
        return "Content-Length is not a number";
    case HeadFault::DifferingLengths:
        return "differing Content-Length values";
    case HeadFault::SecondTransferEncoding:
        return "more than one Transfer-Encoding";
    case HeadFault::CodingNotChunked:
        return "Transfer-Encoding other than chunked";
    case HeadFault::LengthTooLarge:
        return "Content-Length too large";
    case HeadFault::LengthAndChunked:
        return "both Content-Length and Transfer-Encoding";
    case HeadFault::BadStatusLine:
        return "bad status line";
    case HeadFault::HeadTooLong:
        return "head too long";
    }
    return nullptr;
}

const char* faultStatus(HeadFault why) {
    if (why == HeadFault::NoProtocol || why == HeadFault::None) return nullptr;
    return why == HeadFault::TargetTooLong ? "414 URI Too Long" : "400 Bad Request";
}

HeadFault requestLineCheck(const char* line, size_t n) {
    if (HeadFault why = controlFault(line, n); why != HeadFault::None) return why;
    size_t length = n > 0 && line[n - 1] == '\r' ? n - 1 : n;
    int spaces = 0;
    bool tab = false;
    for (size_t i = 0; i < length; i++) {
        spaces += line[i] == ' ';
        tab |= line[i] == '\t';
    }
    // Fewer spaces are left to splitRequestLine, which answers NoProtocol. Past this test the line
    // holds at least two bytes, so line[0] and line[length - 1] exist.
    if (spaces < 2) return HeadFault::None;
    // Exactly method SP target SP protocol, none of them empty.
    if (spaces > 2 || tab || line[0] == ' ' || line[length - 1] == ' ') return HeadFault::ExtraBlanks;
    const char* second = static_cast<const char*>(memchr(line, ' ', length));
    // Two spaces, neither at an end of the line, can still stand side by side and leave the target
    // empty.
    if (second[1] == ' ') return HeadFault::ExtraBlanks;
    return HeadFault::None;
}

HeadFault fieldLineCheck(const char* line, size_t n) {
    if (HeadFault why = controlFault(line, n); why != HeadFault::None) return why;
    // Comes before the token scan, which would stop at once on the blank and report another fault.
    if (n > 0 && isBlank(line[0])) return HeadFault::ObsFold;
    size_t i = 0;
    while (i < n && kToken.in[static_cast<unsigned char>(line[i])]) i++;
    if (i == n) return HeadFault::NoColon;
    if (isBlank(line[i])) {
        // The fault is BlankBeforeColon when a colon follows the blanks, as in "Host : a". In "Ho
        // st: a" an 's' follows, so the line falls through to NameOutsideTokens.
        size_t j = i;
        while (j < n && isBlank(line[j])) j++;
        if (j < n && line[j] == ':') return HeadFault::BlankBeforeColon;
    }
    if (line[i] != ':') return HeadFault::NameOutsideTokens;
    if (i == 0) return HeadFault::EmptyName;
    return HeadFault::None;
}

LengthValue readLengthValue(const char* value) {
    NumberRead read = readDecimal(skipBlanks(value), kMaxBodyLength);
    // After the digits come blanks, one carriage return at most, and then the NUL must follow: "42
    // \r" gives 42, while "5, 5" stops at its comma and is refused.
    const char* p = skipBlanks(read.end);
    if (*p == '\r') p++;
    if (read.empty || *p != '\0') return {false, false, -1};
    return {true, read.overflow, read.overflow ? -1 : static_cast<int64_t>(read.value)};
}

bool isOnlyChunked(const char* value) {
    const char* p = skipBlanks(value);
    if (strncasecmp(p, "chunked", 7) != 0) return false;
    p = skipBlanks(p + 7);
    if (*p == '\r') p++;
    return *p == '\0';
}

HeadFault framingLineCheck(const char* line, int64_t* length, bool* chunked, bool* isFraming) {
    *isFraming = true;
    if (const char* value = headerValue(line, "content-length:")) {
        LengthValue read = readLengthValue(value);
        if (!read.digits) return HeadFault::LengthNotNumber;
        // Overflow is no fault yet, because requests and responses treat it differently:
        // requestFramingCheck refuses the marker, while responseBodyKind takes it as no countable
        // length.
        int64_t taken = read.overflow ? kLengthTooLarge : read.value;
        // A repeated equal length passes: 5 then 5 keeps 5, 5 then 6 is a fault. Two lengths that
        // are both too large compare equal, since each is held as -2.
        if (*length != -1 && *length != taken) return HeadFault::DifferingLengths;
        *length = taken;
        return HeadFault::None;
    }
    if (const char* value = headerValue(line, "transfer-encoding:")) {
        // The flag doubles as the mark of an earlier Transfer-Encoding line, as an accepted one
        // sets it.
        if (*chunked) return HeadFault::SecondTransferEncoding;
        if (!isOnlyChunked(value)) return HeadFault::CodingNotChunked;
        *chunked = true;
        return HeadFault::None;
    }
    *isFraming = false;
    return HeadFault::None;
}

HeadFault requestFramingCheck(int64_t length, bool chunked) {
    if (length == kLengthTooLarge) return HeadFault::LengthTooLarge;
    // A length of 0 counts as announced too, so it is refused beside chunked; -1 means none came.
    if (length >= 0 && chunked) return HeadFault::LengthAndChunked;
    return HeadFault::None;
}

void addConnectionNames(std::string* names, const char* value) {
    forEachListItem(value, [names](const char* item, size_t length) {
        std::string name(item, length);
        for (char& ch : name)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
        // The framing fields stay whatever a Connection line says: without
        // them the next hop would read the body another way than we do.
        bool framing = name == "content-length" || name == "transfer-encoding";
        // Names are lowered before these comparisons, and one already listed is skipped: "Close,
        // X-Foo, x-foo" adds just "x-foo".
        if (!name.empty() && name != "close" && name != "keep-alive" && !framing && !listsName(*names, name.c_str())) {
            if (!names->empty()) *names += ',';
            *names += name;
        }
        return false;
    });
}

bool listsName(const std::string& names, const char* name) { return hasToken(names.c_str(), name); }

void removeNamedFields(ByteBuffer* head, const std::string& names, const char* keep) {
    if (!head->data || names.empty()) return;
    char* from = head->data + head->start;
    char* end = head->data + head->end;
    char* to = from;
    std::string name;
    for (char* line = from; line < end;) {
        // A last line without a line feed runs to the end of the head.
        char* lf = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        char* next = lf ? lf + 1 : end;
        const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(next - line)));
        bool drop = false;
        // A line without a colon, such as the empty line that ends the head, is kept.
        if (colon) {
            name.assign(line, static_cast<size_t>(colon - line));
            drop = !name.empty() && listsName(names, name.c_str()) && !(keep && strcasecmp(name.c_str(), keep) == 0);
        }
        if (!drop) {
            // Kept lines close up over the dropped ones in place. `to` is at or before `line`, and
            // the two ranges may overlap, hence memmove.
            memmove(to, line, static_cast<size_t>(next - line));
            to += next - line;
        }
        line = next;
    }
    head->end = static_cast<int32_t>(to - head->data);
    // With nothing dropped this writes at the old end, so the buffer needs one byte of room past
    // it.
    head->data[head->end] = '\0';
}

bool endsAtThisHop(const char* line) {
    return headerValue(line, "te:") || headerValue(line, "trailer:") || headerValue(line, "proxy-authenticate:");
}

}  // namespace marrowfen
