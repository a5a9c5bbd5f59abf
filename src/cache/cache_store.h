#pragma once
#include <cstdint>
#include <cstdio>

#include "records/cache_records.h"

namespace marrowfen {

struct ByteBuffer;
struct Connection;
struct ServerState;

// Cache files live under "data", one per URL, named from the URL's checksum
// and a slot digit: "data/13/ba/03/4a0". A file holds the URL, a line with
// the Last-Modified and Expires stamps ("%s\n%s,%s\n"), then the response as
// it was relayed to the client.

// The stored header must lie within this many bytes to be served.
constexpr int kCacheHeadLimit = 8196;

// Stream of the URL's file positioned after line 1, or null; either way
// cacheEntry.fileName names the slot to use (empty when all are taken).
FILE* findCacheFile(Connection* c);
// Stream positioned at the stored response with both stamps of cacheEntry
// filled, or null when there is no usable entry.
FILE* openCacheEntry(Connection* c);
// 1 = the URL has a usable entry, both stamps of cacheEntry filled (what
// openCacheEntry checks, without a stream); 0 = none.
int findCacheEntry(Connection* c);
// What routing's look-up of a URL's entry found: the revalidation header of
// the same request needs the same answer, not a second look-up.
struct CacheLookup {
    bool done = false;   // a look-up was made
    bool found = false;  // it found a usable entry
    CacheEntry entry{};  // fileName and variant; both stamps when found
};
// serveFromCache of the URL's entry when its Expires stamp lies after now;
// 0 = none, or not unexpired (the stamps of cacheEntry stay filled). The
// look-up's outcome goes to lookup when one is given.
int serveUnexpiredEntry(Connection* s, const char* now, CacheLookup* lookup = nullptr);
// Forwards the client's own If-Modified-Since line (without its line feed,
// null when none) or replaces it by one for the stored copy; always 1.
// A lookup made for this request (done) stands for the client's own.
int addRevalidationHeader(Connection* client, const char* headerLine, const CacheLookup* lookup = nullptr);
// The parser forwards the client's If-Modified-Since line as it stands and
// remembers where; routing, once the whole head is known, replaces it by one
// for the stored copy when that is newer (one look-up for both); always 1.
int holdRevalidationHeader(Connection* client, const char* headerLine);
int settleRevalidationHeader(Connection* client, const CacheLookup* lookup);
// 1 = the server-side record now reads its cache file; 0 = nothing changed.
int serveFromCache(Connection* s);
// A copy held in memory (cache/memory_cache.h) is served by the same reads
// as a file: the record has no descriptor, and the relay's reads take the
// copy's bytes (readStoredCopy) until endMemoryServe. Its caller relays the
// whole copy at once, before anything else runs.
bool servesFromMemory(const Connection* c);
// A read of the stored response: from the copy in memory, else from fd.
int32_t readStoredCopy(Connection* c, char* into, int32_t room);
// Bytes of the copy in memory still to read; -1 when c reads none.
int64_t storedCopyLeft(const Connection* c);
void endMemoryServe(const Connection* c);
// 1 = directories were made; 0 = the file or its directory existed already.
int makeCacheDirs(ServerState& server, const char* path);
// 1 = the file was created and CF_CACHE_WRITE set; 0 = not stored.
int startCacheWrite(Connection* s);
// The end of the exchange that wrote a copy: a whole body takes the slot's
// name, anything else leaves nothing behind. Nothing without CF_CACHE_WRITE.
void finishCacheWrite(Connection* c);
// The copy being written is given up (it can no longer match what the
// client gets); the copy it would have replaced stays.
void abandonCacheWrite(Connection* c);
// Append bytes [start, start + length) of b to the cache file being written.
void writeCacheBytes(Connection* c, const ByteBuffer* b, int32_t start, int32_t length);
// writeCacheBytes of the unread part of b.
void writeCacheBuffer(Connection* c, const ByteBuffer* b);

}  // namespace marrowfen
