#pragma once
// What a message head must look like before the proxy frames it or passes
// it on. Pure functions over the bytes of one line: a head that the proxy
// reads one way and the next hop another would let a request or a response
// hide inside another.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_buffer.h"

namespace marrowfen {

// The largest body length or chunk size taken: far beyond any real body,
// far below where the counters could overflow.
inline constexpr uint64_t kMaxBodyLength = UINT64_C(1) << 56;

// The longest request target taken; a longer one gets "414 URI Too Long".
inline constexpr size_t kMaxTargetBytes = 64 * 1024;

// Why a head is refused. A request's fault is answered with a page (400,
// or 414 for a long target) but for NoProtocol, which closes without a
// word; a response's is the 502 page.
enum class HeadFault : uint8_t {
    None,
    NulInHead,
    CrInsideLine,
    ExtraBlanks,
    NoProtocol,  // a request line with fewer than two spaces
    TargetTooLong,
    VersionNotNumber,
    ObsFold,
    NoColon,
    BlankBeforeColon,
    NameOutsideTokens,
    EmptyName,
    LengthNotNumber,
    DifferingLengths,
    SecondTransferEncoding,
    CodingNotChunked,
    LengthTooLarge,    // a request's only: a response then ends with its connection
    LengthAndChunked,  // a request's only: a response's chunks win
    BadStatusLine,
    HeadTooLong,  // no end within kMaxHeadBytes
};
// The words the log line and the page give for a fault; null for None.
const char* faultText(HeadFault why);
// The status of the page that answers a request's fault; null when the
// connection is closed without one.
const char* faultStatus(HeadFault why);

// A client's request line (n bytes, its line feed cut off, NULs possible).
// A line with fewer than two spaces passes: splitting it tells.
HeadFault requestLineCheck(const char* line, size_t n);
// A client's header line (as above).
HeadFault fieldLineCheck(const char* line, size_t n);
inline const char* requestLineFault(const char* line, size_t n) { return faultText(requestLineCheck(line, n)); }
inline const char* fieldLineFault(const char* line, size_t n) { return faultText(fieldLineCheck(line, n)); }

// A Content-Length value (the text behind the colon): all digits, with
// blanks around them and the line's carriage return.
struct LengthValue {
    bool digits;    // false for anything else: a sign, a list, a word, nothing
    bool overflow;  // digits standing for more than the counters hold
    int64_t value;
};
LengthValue readLengthValue(const char* value);

// A Transfer-Encoding value that is exactly one "chunked" (any case).
bool isOnlyChunked(const char* value);

// A Content-Length beyond what the counters hold.
inline constexpr int64_t kLengthTooLarge = -2;

// Takes one header line into the framing of its head: `length` (-1 while
// none, else the value or kLengthTooLarge) and `chunked`. Answers why the head cannot be framed (a length that
// is not a number or differs from an earlier one, a coding other than
// chunked, a second Transfer-Encoding line), or null; lines that are neither
// header are null too. `isFraming` tells whether it was one of the two.
HeadFault framingLineCheck(const char* line, int64_t* length, bool* chunked, bool* isFraming);
inline const char* takeFramingLine(const char* line, int64_t* length, bool* chunked, bool* isFraming) {
    return faultText(framingLineCheck(line, length, chunked, isFraming));
}
// A request's framing as taken so far: its body's end must be beyond doubt,
// or a second request could hide in it for the origin (or in front of it
// for us).
HeadFault requestFramingCheck(int64_t length, bool chunked);

// The field names listed in a Connection value, appended to `names` as a
// comma-separated list in lower case; "close" and "keep-alive" are words,
// not names, and the framing fields (Content-Length, Transfer-Encoding) are
// never dropped: both are left out.
void addConnectionNames(std::string* names, const char* value);
// Whether a comma-separated list of lower-case names holds the name.
bool listsName(const std::string& names, const char* name);
// Fields that end at every hop, whichever way the message goes: TE, Trailer
// and Proxy-Authenticate (each side adds the ones it treats itself).
bool endsAtThisHop(const char* line);
// Removes from a head the lines whose field name is in `names` (as above),
// but those named `keep` when given.
void removeNamedFields(ByteBuffer* head, const std::string& names, const char* keep = nullptr);

}  // namespace marrowfen
