#pragma once
#include <cstdint>

namespace marrowfen {

struct Connection;

// What a shared cache may keep and hand out: the request and response head
// lines that decide it, read as they pass. The bits live in the server-side
// record's cacheWrite.sharing and are cleared when its exchange ends.
enum : uint32_t {
    CE_AUTHORIZATION = 0x1,  // the request carried Authorization
    CE_RANGE = 0x2,          // the request asked for a part of the body
    CE_SHARED = 0x4,         // public, s-maxage or must-revalidate: an authorized answer may be kept
    CE_VARIES = 0x8,         // the answer varies by Accept-Encoding, and by nothing else
    CE_HEAD_MARKED = 0x10,   // cacheWrite.headMark says where the answer's own head begins
    // Content codings, as accepted by the client or as a stored answer has them.
    CE_GZIP = 0x100,
    CE_DEFLATE = 0x200,
    CE_BR = 0x400,
    CE_ZSTD = 0x800,
    CE_OTHER_CODING = 0x1000,  // a stored coding without a bit: accepted by nobody
};
constexpr uint32_t CE_CODINGS = CE_GZIP | CE_DEFLATE | CE_BR | CE_ZSTD | CE_OTHER_CODING;

// A request header line (without its line feed) on its way to server-side
// record s: Authorization, Range and Accept-Encoding are noted.
void noteCacheRequestHeader(Connection* s, const char* line);
// A response head line of server-side record s before it is queued for the
// client: the status line marks where the head begins in the client's
// queue; Set-Cookie, Vary and Cache-Control are noted.
void noteCacheResponseLine(Connection* s, const char* line, bool statusLine);

// The coding bits of a Content-Encoding value; 0 for none or identity.
uint32_t contentCodings(const char* value);
// What a Vary value asks: CE_VARIES for Accept-Encoding alone, 0 for an
// empty value, and ~0u for anything a shared cache does not keep apart.
uint32_t varyBits(const char* value);

}  // namespace marrowfen
