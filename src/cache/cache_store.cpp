#include "cache/cache_store.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "admin/error_log.h"
#include "base/byte_buffer.h"
#include "base/date_stamp.h"
#include "base/hash.h"
#include "base/header_line.h"
#include "base/helpers.h"
#include "base/number_parse.h"
#include "base/unique_fd.h"
#include "cache/cache_cleaner.h"
#include "cache/cache_sharing.h"
#include "cache/memory_cache.h"
#include "net/resolver.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr int kCacheSlots = 16;
constexpr int kStampLength = kDateStampSize - 1;
// Line 2 at its longest: two stamps, the comma and the line feed.
constexpr int kStampLineLength = 2 * kStampLength + 2;

enum SlotSearch { SLOT_FOUND, SLOT_FREE, SLOT_NONE };

// The server-side record reads the checked cache file from offset on: the
// stored response.
void serveFile(Connection* s, int file, long offset);

// Verdict on a stored file before anything of it is trusted. An unfit file
// is sound but not for this client; it stays until an answer replaces it.
enum StoredCheck { STORED_OK, STORED_BAD, STORED_UNFIT };

// A stored head that does not end within this many bytes is not served.
constexpr int kLongHeadLimit = 65536;

bool headerNamed(const char* line, const char* name) { return strncasecmp(line, name, strlen(name)) == 0; }

// The CE_ bits of the exchange: kept on the server-side record.
uint32_t sharingOf(const Connection* c) {
    const Connection* s = (c->flags & CF_SERVER_SIDE) || !c->partner ? c : c->partner;
    return isUpstreamSide(s) ? upstreamOf(s)->cacheWrite.sharing : 0;
}

// What a stored head says about who may have it.
struct StoredHead {
    bool setCookie = false;
    uint32_t vary = 0;
    uint32_t codings = 0;
};

void readStoredHeader(StoredHead& head, const char* line) {
    const char* v;
    if (headerNamed(line, "set-cookie:") || headerNamed(line, "set-cookie2:"))
        head.setCookie = true;
    else if ((v = headerValue(line, "vary:")))
        head.vary |= varyBits(v);
    else if ((v = headerValue(line, "content-encoding:")))
        head.codings |= contentCodings(v);
}

// Files written before these rules were kept can hold what a shared cache
// must never hand out; a copy that varies by coding goes only to a client
// of the kind it was made for, and only in a coding that client takes.
StoredCheck fitsClient(const Connection* c, const StoredHead& head) {
    if (head.setCookie || (head.vary & ~CE_VARIES)) return STORED_UNFIT;
    if (!(head.vary & CE_VARIES)) return STORED_OK;
    uint32_t accepted = sharingOf(c) & CE_CODINGS;
    if (head.codings & ~accepted) return STORED_UNFIT;
    bool gzipClient = (accepted & CE_GZIP) != 0;
    return gzipClient == (c->cacheEntry.variant != 0) ? STORED_OK : STORED_UNFIT;
}

const char* cacheUrl(const Connection* c) {
    if (c->url) return c->url;
    return c->partner ? c->partner->url : nullptr;
}

// The URL named in messages about the server-side record's file.
const char* clientUrl(const Connection* s) {
    const char* url = s->partner ? s->partner->url : nullptr;
    if (!url) url = s->url;
    return url ? url : "";
}

void chopLineEnd(char* line) { line[strcspn(line, "\n")] = 0; }

// A stored file that cannot be served is reported; no copy of it in memory
// is served either.
void badCopy(Connection* c, const char* fileName) {
    logError(c->server, "bad header: %s(file:%s)\n", clientUrl(c), fileName);
    if (c->server) dropMemoryFile(*c->server, fileName);
}

int digitsAt(const char* text, int from, int count) {
    return static_cast<int>(readDecimal(text + from, 9999, text + from + count).value);
}

// The stored Content-Length value; -1 (no match for any size) when it has no
// digits or more than the sizes hold.
int64_t storedLength(const char* value) {
    NumberRead length = readDecimal(value + strspn(value, " \t"), INT64_MAX);
    return numberFits(length) ? static_cast<int64_t>(length.value) : -1;
}

// A stamp from a file on disk is only used when formatting and comparing
// it cannot go wrong: 15 digits with every field in its range.
bool wellFormedStamp(const char* stamp) {
    if (strlen(stamp) != kStampLength || strspn(stamp, "0123456789") != kStampLength) return false;
    int year = digitsAt(stamp, 1, 4), month = digitsAt(stamp, 5, 2), day = digitsAt(stamp, 7, 2);
    return stamp[0] <= '6' && year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
           digitsAt(stamp, 9, 2) <= 23 && digitsAt(stamp, 11, 2) <= 60 && digitsAt(stamp, 13, 2) <= 60;
}

// Copies a stamp cut to its 15 characters.
void copyStamp(char* dest, const char* text) {
    size_t length = strnlen(text, kStampLength);
    memcpy(dest, text, length);
    dest[length] = 0;
}

// Line 2 without its line feed: a Last-Modified stamp, a comma, and an
// Expires stamp or nothing.
bool wellFormedStampLine(const std::string& line) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) return false;
    std::string expires = line.substr(comma + 1);
    return wellFormedStamp(line.substr(0, comma).c_str()) && (expires.empty() || wellFormedStamp(expires.c_str()));
}

const char* findLineEnd(const char* from, const char* end) {
    return static_cast<const char*>(memchr(from, '\n', end - from));
}

// Files are only kept when their body arrived whole (a copy is written under
// another name and renamed), but a file can still be cut short by a crash
// or changed by hand. bytes holds the first n bytes of file fd, size its length. The
// stored response must be a complete head followed by exactly the announced
// body, or a chunked body that ends with its last chunk, and its head must
// fit the client (fitsClient). A head that goes on beyond the bytes read is
// read further, up to kLongHeadLimit.
// Where a checked file's parts begin, and what its head says.
struct StoredLayout {
    off_t responseStart = 0;  // behind line 2
    off_t bodyStart = 0;
    StoredHead head;
};

StoredCheck checkStoredFile(const Connection* c, int fd, const char* bytes, int n, off_t size,
                            StoredLayout* layout = nullptr) {
    const char* end = bytes + n;
    const char* line1 = findLineEnd(bytes, end);
    const char* line2 = line1 ? findLineEnd(line1 + 1, end) : nullptr;
    if (!line2) return STORED_BAD;
    const char* url = cacheUrl(c);
    if (!url || strlen(url) != static_cast<size_t>(line1 - bytes) || memcmp(bytes, url, line1 - bytes) != 0)
        return STORED_BAD;
    if (!wellFormedStampLine(std::string(line1 + 1, line2 - line1 - 1))) return STORED_BAD;

    int64_t contentLength = -1;
    bool chunked = false;
    StoredHead head;
    const char* line = line2 + 1;
    for (int index = 0;; index++) {
        const char* lineEnd = findLineEnd(line, end);
        if (!lineEnd) {
            if (n >= size || n >= kLongHeadLimit) return STORED_BAD;
            std::string longer(static_cast<size_t>(size < kLongHeadLimit ? size : kLongHeadLimit), '\0');
            ssize_t got = pread(fd, longer.data(), longer.size(), 0);
            if (got <= n) return STORED_BAD;
            return checkStoredFile(c, fd, longer.data(), static_cast<int>(got), size, layout);
        }
        if (line == lineEnd || *line == '\r') {
            if (index == 0) return STORED_BAD;
            line = lineEnd + 1;
            break;
        }
        std::string text(line, lineEnd - line);
        readStoredHeader(head, text.c_str());
        if (headerNamed(text.c_str(), "content-length:"))
            contentLength = storedLength(text.c_str() + 15);
        else if (headerNamed(text.c_str(), "transfer-encoding:") && text.find("chunked") != std::string::npos)
            chunked = true;
        line = lineEnd + 1;
    }
    off_t bodyStart = line - bytes;
    StoredCheck fit = fitsClient(c, head);
    if (fit != STORED_OK) return fit;
    if (layout) *layout = StoredLayout{line2 + 1 - bytes, bodyStart, head};
    if (chunked) {
        // The body ends with the empty line behind its last chunk (and any
        // trailer lines). The tail may reach back into the line feed of the
        // head's empty line, so that a body of nothing but the last chunk
        // passes too.
        static const char* const endings[] = {"\n\r\n", "\n\n"};
        if (size - bodyStart < 3) return STORED_BAD;
        char tail[8];
        off_t tailLength = size - (bodyStart - 1) < static_cast<off_t>(sizeof tail) ? size - (bodyStart - 1)
                                                                                    : static_cast<off_t>(sizeof tail);
        if (n >= size)
            memcpy(tail, bytes + size - tailLength, static_cast<size_t>(tailLength));
        else if (pread(fd, tail, static_cast<size_t>(tailLength), size - tailLength) !=
                 static_cast<ssize_t>(tailLength))
            return STORED_BAD;
        for (const char* ending : endings) {
            off_t length = static_cast<off_t>(strlen(ending));
            if (length <= tailLength && memcmp(tail + tailLength - length, ending, static_cast<size_t>(length)) == 0)
                return STORED_OK;
        }
        return STORED_BAD;
    }
    // Compared as the body's size: a stored length near the top of the range
    // must not overflow the sum.
    return contentLength > 0 && size - bodyStart == contentLength ? STORED_OK : STORED_BAD;
}

// Reads the first bytes of an open cache file and checks it.
StoredCheck checkOpenFile(const Connection* c, int fd, char* bytes, int* n, off_t* size, StoredLayout* layout) {
    struct stat st;
    *n = static_cast<int>(pread(fd, bytes, kCacheHeadLimit, 0));
    if (*n < 0 || fstat(fd, &st) != 0) return STORED_BAD;
    *size = st.st_size;
    return checkStoredFile(c, fd, bytes, *n, st.st_size, layout);
}

constexpr int kCacheNameLength = 17;
constexpr char kGzipVariantSuffix[] = "\ngzip";
// "data/13/ba/03": the directory of the slots "4a0" to "4af".
constexpr int kCacheDirLength = 13;

void slotName(char* name, const char* base, int slot) {
    memcpy(name, base, kCacheNameLength - 1);
    name[kCacheNameLength - 1] = "0123456789abcdef"[slot];
    name[kCacheNameLength] = 0;
}

// What fgets with a buffer of kCacheHeadLimit bytes gives at offset from of
// the file, whose first n bytes are in bytes: up to kCacheHeadLimit - 1
// bytes, ending after the first line feed. Answers the length.
int lineAt(int fd, const char* bytes, int n, int from, char* line) {
    int room = kCacheHeadLimit - 1;
    int held = n - from;
    const char* lf =
        held > 0 ? static_cast<const char*>(memchr(bytes + from, '\n', static_cast<size_t>(held))) : nullptr;
    int length;
    if (lf && lf - (bytes + from) < room) {
        length = static_cast<int>(lf - (bytes + from)) + 1;
        memcpy(line, bytes + from, static_cast<size_t>(length));
    } else if (held >= room || n < kCacheHeadLimit) {
        // The bytes read hold all of it, or the file ends within them.
        length = held < 0 ? 0 : (held < room ? held : room);
        memcpy(line, bytes + from, static_cast<size_t>(length));
    } else {
        ssize_t got = pread(fd, line, static_cast<size_t>(room), from);
        length = got < 0 ? 0 : static_cast<int>(got);
        const char* end = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(length)));
        if (end) length = static_cast<int>(end - line) + 1;
    }
    line[length] = 0;
    return length;
}

// The slot file of the URL is opened as a descriptor; bytes receives its
// first kCacheHeadLimit bytes (n of them) and line1 the length of its line 1.
// The copy made for clients that take gzip (variant) is named from the
// checksum of the URL followed by a line feed and "gzip"; line 1 of its file
// is the URL as for every other copy.
SlotSearch locateCacheFile(Connection* c, bool variant, int* found, char* bytes, int* n, int* line1) {
    *found = -1;
    char* fileName = c->cacheEntry.fileName;
    fileName[0] = 0;
    c->cacheEntry.variant = variant;
    const char* url = cacheUrl(c);
    if (!url) return SLOT_NONE;
    // Only the gzip variant's key is made: most lookups hash the URL in place.
    uint32_t sum = 0;
    if (variant) {
        std::string key = std::string(url) + kGzipVariantSuffix;
        sum = hashBytes(0, key.data(), static_cast<int32_t>(key.size()));
    } else {
        sum = hashBytes(0, url, static_cast<int32_t>(strlen(url)));
    }
    // The name is always 17 characters: "data/", four hex pairs with three
    // slashes between them, and the slot digit.
    char base[kCacheNameLength];
    static const char kHex[] = "0123456789abcdef";
    memcpy(base, "data/", 5);
    for (int i = 0; i < 4; i++) {
        uint32_t byte = (sum >> (24 - 8 * i)) & 0xff;
        base[5 + 3 * i] = kHex[byte >> 4];
        base[6 + 3 * i] = kHex[byte & 15];
        base[7 + 3 * i] = i < 3 ? '/' : '\0';
    }

    // Most URLs have no file: when the checksum's directory cannot be
    // reached, no slot in it can be, and slot 0 is free. One failed stat
    // instead of sixteen failed opens.
    char dirName[kCacheDirLength + 1];
    memcpy(dirName, base, kCacheDirLength);
    dirName[kCacheDirLength] = 0;
    struct stat dirStat;
    if (stat(dirName, &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
        slotName(fileName, base, 0);
        return SLOT_FREE;
    }
    int freeSlot = -1;
    char name[sizeof c->cacheEntry.fileName];
    char line[kCacheHeadLimit];
    for (int slot = 0; slot < kCacheSlots; slot++) {
        slotName(name, base, slot);
        UniqueFd fd(open(name, O_RDWR | O_CLOEXEC));
        if (!fd) {
            if (freeSlot < 0) freeSlot = slot;
            continue;
        }
        ssize_t got = pread(fd.get(), bytes, kCacheHeadLimit, 0);
        *n = got < 0 ? 0 : static_cast<int>(got);
        int length = got < 0 ? 0 : lineAt(fd.get(), bytes, *n, 0, line);
        // A line without its line feed was longer than the buffer and is
        // not this URL even when its start matches.
        if (length > 0 && strchr(line, '\n')) {
            chopLineEnd(line);
            if (strcmp(line, url) == 0) {
                memcpy(fileName, name, sizeof name);
                *found = fd.release();
                *line1 = length;
                return SLOT_FOUND;
            }
        }
    }
    if (freeSlot < 0) {
        fprintf(stderr, "whoops, too many collisions, cannot get cache filename: %s -> %s\n", url, base);
        return SLOT_NONE;
    }
    slotName(fileName, base, freeSlot);
    return SLOT_FREE;
}

// The stream callers of the lookups get: the descriptor, positioned at offset.
FILE* streamAt(int fd, long offset) {
    FILE* f = fdopen(fd, "rb+");
    if (!f) {
        close(fd);
        return nullptr;
    }
    fseek(f, offset, SEEK_SET);
    return f;
}

// The descriptor of the URL's usable entry with both stamps of cacheEntry
// filled, or -1; *offset is where its stored response starts.
// The first bytes of an entry's file and where its stored response starts.
struct EntryHead {
    char bytes[kCacheHeadLimit];
    int n = 0;
    long offset = 0;
    off_t size = 0;
    StoredLayout layout;
};

UniqueFd openEntryFileIn(Connection* c, bool variant, EntryHead& head) {
    char* bytes = head.bytes;
    int* n = &head.n;
    int line1 = 0;
    int found;
    locateCacheFile(c, variant, &found, bytes, n, &line1);
    UniqueFd fd(found);
    if (!fd) return fd;
    CacheEntry& entry = c->cacheEntry;
    char line[kCacheHeadLimit];
    int length = lineAt(fd.get(), bytes, *n, line1, line);
    bool ended = strchr(line, '\n') != nullptr;
    chopLineEnd(line);
    char* comma = strchr(line, ',');
    if (!comma || !ended || !wellFormedStampLine(line)) {
        logError(c->server, "bad cache header: %s, head:%s\n", entry.fileName, line);
        if (c->server) dropMemoryFile(*c->server, entry.fileName);
        return UniqueFd();
    }
    *comma = 0;
    copyStamp(entry.lastModified, line);
    copyStamp(entry.expires, comma + 1);
    struct stat st;
    StoredCheck check =
        fstat(fd.get(), &st) == 0 ? checkStoredFile(c, fd.get(), bytes, *n, st.st_size, &head.layout) : STORED_BAD;
    head.size = st.st_size;
    if (check != STORED_OK) {
        if (check == STORED_BAD) badCopy(c, entry.fileName);
        entry.lastModified[0] = entry.expires[0] = 0;
        return UniqueFd();
    }
    head.offset = line1 + length;
    return fd;
}

// A client that takes gzip gets the copy made for its kind when there is
// one, else a copy that does not vary.
UniqueFd openEntryFile(Connection* c, EntryHead& head) {
    if (sharingOf(c) & CE_GZIP) {
        UniqueFd fd = openEntryFileIn(c, true, head);
        if (fd) return fd;
    }
    return openEntryFileIn(c, false, head);
}

std::string copyKey(const char* url, bool variant) { return variant ? url + std::string(kGzipVariantSuffix) : url; }

// The copy held for url or its gzip variant; only the variant's key is made.
const MemoryCopy* findCopyOf(ServerState& server, const char* url, bool variant) {
    return variant ? findMemoryCopy(server, copyKey(url, true)) : findMemoryCopy(server, url);
}

// The copy in memory that c would get from the tree, chosen as openEntryFile
// chooses its file; cacheEntry is filled as its look-up would fill it.
const MemoryCopy* memoryEntry(Connection* c) {
    const char* url = cacheUrl(c);
    if (!c->server || !c->server->memoryCache || !url) return nullptr;
    for (bool variant : {true, false}) {
        if (variant && !(sharingOf(c) & CE_GZIP)) continue;
        const MemoryCopy* copy = findCopyOf(*c->server, url, variant);
        if (!copy) continue;
        StoredHead head;
        head.vary = copy->vary;
        head.codings = copy->codings;
        c->cacheEntry.variant = variant;
        if (fitsClient(c, head) != STORED_OK) continue;
        CacheEntry& entry = c->cacheEntry;
        snprintf(entry.fileName, sizeof entry.fileName, "%s", copy->fileName.c_str());
        memcpy(entry.lastModified, copy->lastModified, sizeof entry.lastModified);
        memcpy(entry.expires, copy->expires, sizeof entry.expires);
        return copy;
    }
    return nullptr;
}

// The stored response of a checked file whose first n bytes are in bytes,
// kept in memory when the settings allow; null otherwise.
std::shared_ptr<const std::string> keepInMemory(Connection* c, int fd, const char* bytes, int n, off_t size,
                                                const StoredLayout& layout) {
    ServerState* server = c->server;
    const char* url = cacheUrl(c);
    int64_t bodyBytes = size - layout.bodyStart;
    if (!server || !url || !fitsMemoryCache(*server, bodyBytes)) return nullptr;
    // Copies that nobody may have are not worth the room.
    if (layout.head.setCookie || (layout.head.vary & ~CE_VARIES)) return nullptr;
    size_t length = static_cast<size_t>(size - layout.responseStart);
    auto response = std::make_shared<std::string>(length, '\0');
    size_t held = n > layout.responseStart ? std::min(length, static_cast<size_t>(n - layout.responseStart)) : 0;
    memcpy(response->data(), bytes + layout.responseStart, held);
    if (held < length && pread(fd, response->data() + held, length - held,
                               layout.responseStart + static_cast<off_t>(held)) != static_cast<ssize_t>(length - held))
        return nullptr;
    MemoryCopy copy;
    if (server->cacheGenerations) {
        // Another process may have replaced the file since it was opened:
        // its count is taken first, then the name must still lead to what
        // was read, so a later change always moves the count past it.
        copy.generation = cacheFileGeneration(*server, c->cacheEntry.fileName);
        struct stat opened, named;
        if (fstat(fd, &opened) != 0 || stat(c->cacheEntry.fileName, &named) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev)
            return nullptr;
    }
    copy.key = copyKey(url, c->cacheEntry.variant != 0);
    copy.fileName = c->cacheEntry.fileName;
    copy.response = response;
    copy.bodyBytes = bodyBytes;
    // Line 2 was checked with the file: two stamps around a comma.
    std::string stamps(bytes + strcspn(bytes, "\n") + 1,
                       static_cast<size_t>(layout.responseStart) - strcspn(bytes, "\n") - 2);
    size_t comma = stamps.find(',');
    copyStamp(copy.lastModified, stamps.substr(0, comma).c_str());
    copyStamp(copy.expires, stamps.substr(comma + 1).c_str());
    copy.vary = layout.head.vary;
    copy.codings = layout.head.codings;
    if (!keepMemoryCopy(*server, std::move(copy))) return nullptr;
    return response;
}

// The record whose exchange relays a copy from memory now: the relay's
// reads of it take the copy's bytes. One at a time, since the whole copy is
// relayed before anything else runs.
struct MemoryServe {
    Connection* record = nullptr;
    std::shared_ptr<const std::string> response;
    size_t offset = 0;
};
MemoryServe memoryServe;

void serveMemory(Connection* s, std::shared_ptr<const std::string> response);

// "data/13/ba/03/.4a0.<pid>.<n>": beside the slot, hidden from the
// cleaner's count, and never the same for two writers of any process.
void makeTempName(const CacheEntry& entry, CacheWrite& writing) {
    static uint32_t serial = 0;
    snprintf(writing.tempName, sizeof writing.tempName, "%.*s.%s.%d.%u", kCacheDirLength + 1, entry.fileName,
             entry.fileName + kCacheDirLength + 1, static_cast<int>(getpid()), ++serial);
}

}  // namespace

void abandonCacheWrite(Connection* c) {
    if (!(c->flags & CF_CACHE_WRITE)) return;
    upstreamOf(c)->cacheFd.reset();
    c->flags &= ~CF_CACHE_WRITE;
    char* tempName = upstreamOf(c)->cacheWrite.tempName;
    if (tempName[0]) unlink(tempName);
    tempName[0] = 0;
}

void finishCacheWrite(Connection* c) {
    if (!(c->flags & CF_CACHE_WRITE)) return;
    CacheEntry& entry = c->cacheEntry;
    char* tempName = upstreamOf(c)->cacheWrite.tempName;
    // An incomplete or over-long body is never kept; a whole one replaces
    // the old copy in one step.
    bool whole = c->framer.done() && entry.fileName[0] && tempName[0];
    upstreamOf(c)->cacheFd.reset();
    c->flags &= ~CF_CACHE_WRITE;
    if (!whole || rename(tempName, entry.fileName) != 0) {
        if (tempName[0]) unlink(tempName);
    } else if (c->server) {
        // The copy held in memory was the old one; the new one enters when
        // it is first served.
        const char* url = cacheUrl(c);
        if (url) dropMemoryCopy(*c->server, copyKey(url, entry.variant != 0));
        dropMemoryFile(*c->server, entry.fileName);
        noteCacheFileChanged(*c->server, entry.fileName);
    }
    tempName[0] = 0;
}

FILE* findCacheFile(Connection* c) {
    char bytes[kCacheHeadLimit];
    int n = 0, line1 = 0;
    int fd;
    locateCacheFile(c, false, &fd, bytes, &n, &line1);
    return fd < 0 ? nullptr : streamAt(fd, line1);
}

FILE* openCacheEntry(Connection* c) {
    EntryHead head;
    UniqueFd fd = openEntryFile(c, head);
    return fd ? streamAt(fd.release(), head.offset) : nullptr;
}

int findCacheEntry(Connection* c) {
    if (memoryEntry(c)) return 1;
    EntryHead head;
    return openEntryFile(c, head) ? 1 : 0;
}

int serveUnexpiredEntry(Connection* s, const char* now, CacheLookup* lookup) {
    EntryHead head;
    const MemoryCopy* copy = memoryEntry(s);
    UniqueFd fd = copy ? UniqueFd() : openEntryFile(s, head);
    bool found = copy || fd;
    if (lookup) {
        lookup->done = true;
        lookup->found = found;
        CacheEntry& kept = lookup->entry;
        memcpy(kept.fileName, s->cacheEntry.fileName, sizeof kept.fileName);
        kept.variant = s->cacheEntry.variant;
        memcpy(kept.lastModified, s->cacheEntry.lastModified, sizeof kept.lastModified);
        memcpy(kept.expires, s->cacheEntry.expires, sizeof kept.expires);
        if (!found) kept.lastModified[0] = kept.expires[0] = 0;
    }
    if (!found) return 0;
    const char* expires = s->cacheEntry.expires;
    if (!isGetRequest(s) || !expires[0] || compareDateStamps(now, expires) >= 0) return 0;
    if (copy) {
        serveMemory(s, copy->response);
        return 1;
    }
    // The file just checked is served as it is: no second open.
    if (auto response = keepInMemory(s, fd.get(), head.bytes, head.n, head.size, head.layout)) {
        fd.reset();
        serveMemory(s, std::move(response));
        return 1;
    }
    serveFile(s, fd.release(), head.offset);
    return 1;
}

namespace {

// findCacheEntry of the client, or what a look-up for this request found.
bool clientEntry(Connection* client, const CacheLookup* lookup) {
    if (!lookup || !lookup->done) return findCacheEntry(client) != 0;
    CacheEntry& entry = client->cacheEntry;
    const CacheEntry& kept = lookup->entry;
    memcpy(entry.fileName, kept.fileName, sizeof entry.fileName);
    entry.variant = kept.variant;
    if (lookup->found) {
        memcpy(entry.lastModified, kept.lastModified, sizeof entry.lastModified);
        memcpy(entry.expires, kept.expires, sizeof entry.expires);
    }
    return lookup->found;
}

}  // namespace

namespace {

// Our own If-Modified-Since for the stored copy, when there is one and the
// client's date (if any) is older; its length, 0 when the client's stands.
int32_t storedRevalidationHeader(Connection* client, const CacheLookup* lookup, char* header, size_t size) {
    CacheEntry& entry = client->cacheEntry;
    entry.lastModified[0] = entry.expires[0] = 0;
    Connection* server = client->partner;
    // Only the client's own CF_NO_READ (not a GET, say) keeps the stored
    // date back: a Cache-Control no-cache, which marks the server side,
    // still revalidates, and a 304 then serves the stored copy.
    if (!isGetRequest(client) || (client->flags & CF_NO_READ) || !clientEntry(client, lookup)) return 0;
    if (client->ifModifiedSince[0] && compareDateStamps(client->ifModifiedSince, entry.lastModified) <= 0) return 0;
    static const char label[] = "If-Modified-Since: ";
    int labelLength = static_cast<int>(sizeof label) - 1;
    snprintf(header, size, "%s", label);
    formatHttpDate(header + labelLength, static_cast<int>(size) - labelLength, entry.lastModified);
    if (!header[labelLength]) return 0;
    size_t length = strlen(header);
    snprintf(header + length, size - length, "\r\n");
    server->flags |= CF_REVALIDATING;
    // The 304 is answered from the server-side record's entry: it must name
    // the file checked here.
    CacheEntry& answered = server->cacheEntry;
    memcpy(answered.fileName, entry.fileName, sizeof entry.fileName);
    memcpy(answered.lastModified, entry.lastModified, sizeof entry.lastModified);
    memcpy(answered.expires, entry.expires, sizeof entry.expires);
    answered.variant = entry.variant;
    return static_cast<int32_t>(strlen(header));
}

}  // namespace

int addRevalidationHeader(Connection* client, const char* headerLine, const CacheLookup* lookup) {
    Connection* server = client->partner;
    // Routing asks again when the client's date read as empty ("now", "-1"):
    // one header of our own is enough.
    if (!server || (server->flags & CF_REVALIDATING)) {
        client->cacheEntry.lastModified[0] = client->cacheEntry.expires[0] = 0;
        return 1;
    }
    char header[256];
    int32_t n = storedRevalidationHeader(client, lookup, header, sizeof header);
    if (n > 0) {
        bufferAppend(&server->forwardHeaders, header, n);
    } else if (headerLine) {
        bufferAppend(&server->forwardHeaders, headerLine, static_cast<int32_t>(strlen(headerLine)));
        bufferAppend(&server->forwardHeaders, "\n", 1);
    }
    return 1;
}

int holdRevalidationHeader(Connection* client, const char* headerLine) {
    Connection* server = client->partner;
    if (!server || (server->flags & CF_REVALIDATING)) return 1;
    ByteBuffer& out = server->forwardHeaders;
    int32_t length = static_cast<int32_t>(strlen(headerLine)) + 1;
    if (client->heldRevalidationLength != 0) return 1;
    client->heldRevalidationAt = out.end - out.start;
    client->heldRevalidationLength = length;
    bufferAppend(&out, headerLine, length - 1);
    bufferAppend(&out, "\n", 1);
    return 1;
}

int settleRevalidationHeader(Connection* client, const CacheLookup* lookup) {
    int32_t at = client->heldRevalidationAt, length = client->heldRevalidationLength;
    client->heldRevalidationLength = 0;
    Connection* server = client->partner;
    if (length == 0 || !server || (server->flags & CF_REVALIDATING)) return 1;
    ByteBuffer& out = server->forwardHeaders;
    if (int64_t{at} + length > out.end - out.start) return 1;  // the head was rebuilt since
    char header[256];
    int32_t n = storedRevalidationHeader(client, lookup, header, sizeof header);
    if (n == 0) return 1;
    if (n > length) bufferReserve(&out, n - length);
    char* place = out.data + out.start + at;
    int32_t tail = out.end - out.start - at - length;
    memmove(place + n, place + length, static_cast<size_t>(tail));
    memcpy(place, header, static_cast<size_t>(n));
    out.end += n - length;
    out.data[out.end] = 0;
    return 1;
}

int serveFromCache(Connection* s) {
    // A part was asked for: the origin's answer goes to the client as it is.
    if (!isGetRequest(s) || (upstreamOf(s)->cacheWrite.sharing & CE_RANGE)) return 0;
    const char* fileName = s->cacheEntry.fileName;
    // The copy that was revalidated: the one held in memory for this slot.
    const char* url = cacheUrl(s);
    const MemoryCopy* copy = s->server && url ? findCopyOf(*s->server, url, s->cacheEntry.variant != 0) : nullptr;
    if (copy && copy->fileName == fileName) {
        serveMemory(s, copy->response);
        return 1;
    }
    UniqueFd file(open(fileName, O_RDONLY | O_CLOEXEC));
    if (!file) {
        logError(s->server, "cannot open cache file: %s(file:%s),err:%s\n", clientUrl(s), fileName, errnoText());
        return 0;
    }
    char bytes[kCacheHeadLimit];
    int n;
    off_t size = 0;
    StoredLayout layout;
    StoredCheck check = checkOpenFile(s, file.get(), bytes, &n, &size, &layout);
    if (check != STORED_OK) {
        if (check == STORED_BAD) badCopy(s, fileName);
        return 0;
    }
    if (auto response = keepInMemory(s, file.get(), bytes, n, size, layout)) {
        file.reset();
        serveMemory(s, std::move(response));
        return 1;
    }
    serveFile(s, file.release(), layout.responseStart);
    return 1;
}

bool servesFromMemory(const Connection* c) { return memoryServe.record == c && c; }

int32_t readStoredCopy(Connection* c, char* into, int32_t room) {
    if (!servesFromMemory(c))
        return static_cast<int32_t>(read(upstreamOf(c)->storedFile.get(), into, static_cast<size_t>(room)));
    const std::string& bytes = *memoryServe.response;
    size_t n = std::min(bytes.size() - memoryServe.offset, static_cast<size_t>(room < 0 ? 0 : room));
    memcpy(into, bytes.data() + memoryServe.offset, n);
    memoryServe.offset += n;
    return static_cast<int32_t>(n);
}

int64_t storedCopyLeft(const Connection* c) {
    if (!servesFromMemory(c)) return -1;
    return static_cast<int64_t>(memoryServe.response->size() - memoryServe.offset);
}

void endMemoryServe(const Connection* c) {
    if (servesFromMemory(c)) memoryServe = MemoryServe{};
}

namespace {

// The record reads the stored response from here on instead of its origin:
// file is the cache file, or -1 for a copy in memory. Its socket, if any,
// stays parked behind it.
void takeStoredResponse(Connection* s, int file) {
    detachResolve(s);
    closeResolverPipe(s);
    if (servingFromCache(s)) {
        // Still on the copy of an earlier exchange.
        closeStoredFile(s);
        endMemoryServe(s);
    }

    bufferFree(&s->in);
    bufferFree(&s->out);
    bufferFree(&s->forwardHeaders);
    if (s->partner) bufferFree(&s->partner->out);

    upstreamOf(s)->storedFile.reset(file);
    enterServingFromCache(s);
    // The stored head is parsed afresh: nothing of the answer it replaces
    // may shape how its body is counted.
    s->framer = BodyFramer::untilClose();
    s->headRead = false;
    s->responseHead = ResponseHead{};
    s->lastModified[0] = 0;
    s->expires[0] = 0;
}

void serveFile(Connection* s, int file, long offset) {
    lseek(file, offset, SEEK_SET);
    takeStoredResponse(s, file);
}

void serveMemory(Connection* s, std::shared_ptr<const std::string> response) {
    takeStoredResponse(s, -1);
    memoryServe = MemoryServe{s, std::move(response), 0};
}

}  // namespace

int makeCacheDirs(ServerState& server, const char* path) {
    struct stat st;
    if (stat(path, &st) == 0) return 0;
    const char* lastSlash = strrchr(path, '/');
    if (!lastSlash) return 0;
    std::string dir(path, lastSlash - path);
    if (stat(dir.c_str(), &st) == 0) return 0;
    for (const char* slash = strchr(path, '/'); slash; slash = strchr(slash + 1, '/')) {
        std::string level(path, slash - path);
        if (mkdir(level.c_str(), 0770) != 0 && errno != EEXIST)
            logError(&server, "Could not make cache dir: %s, %s\n", level.c_str(), errnoText());
    }
    return 1;
}

int startCacheWrite(Connection* s) {
    if (!isGetRequest(s) || (s->flags & CF_NO_WRITE) || !s->lastModified[0]) return 0;
    const uint32_t sharing = upstreamOf(s)->cacheWrite.sharing;
    // An answer to a request with credentials is one user's, unless it says
    // that a shared cache may keep it.
    if ((sharing & CE_AUTHORIZATION) && !(sharing & CE_SHARED)) return 0;
    // Part of this head has gone to the client already: the file could not
    // begin with it.
    if ((sharing & CE_HEAD_MARKED) && s->partner && s->partner->bytesOut > upstreamOf(s)->cacheWrite.headMark) return 0;
    const bool variant = (sharing & CE_VARIES) && (sharing & CE_GZIP);
    const char* url = cacheUrl(s);
    // A header that does not fit the bytes read when serving could never be
    // served.
    if (!url || strlen(url) + 1 + kStampLineLength > static_cast<size_t>(kCacheHeadLimit)) return 0;
    char bytes[kCacheHeadLimit];
    int n = 0, line1 = 0;
    int existing;
    if (!variant && (sharing & CE_GZIP)) {
        // The answer no longer varies: an older copy made for gzip clients
        // would hide this one from them.
        if (locateCacheFile(s, true, &existing, bytes, &n, &line1) == SLOT_FOUND) {
            close(existing);
            unlink(s->cacheEntry.fileName);
            dropMemoryCopy(*s->server, copyKey(url, true));
            noteCacheFileChanged(*s->server, s->cacheEntry.fileName);
        }
    }
    if (locateCacheFile(s, variant, &existing, bytes, &n, &line1) == SLOT_NONE) return 0;
    if (existing >= 0) close(existing);
    const char* fileName = s->cacheEntry.fileName;
    makeCacheDirs(*s->server, fileName);
    // The old copy stays whole for every reader until the new one is.
    CacheWrite& writing = upstreamOf(s)->cacheWrite;
    makeTempName(s->cacheEntry, writing);
    const char* tempName = writing.tempName;
    int fd = open(tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
        logError(s->server, "cannot open cache file: %s(file:%s),err:%s\n", clientUrl(s), fileName, errnoText());
        writing.tempName[0] = 0;
        return 0;
    }
    std::string header = std::string(url) + "\n" + s->lastModified + "," + s->expires + "\n";
    if (write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        close(fd);
        unlink(tempName);
        writing.tempName[0] = 0;
        return 0;
    }
    upstreamOf(s)->cacheFd.reset(fd);
    s->flags |= CF_CACHE_WRITE;
    return 1;
}

void writeCacheBytes(Connection* c, const ByteBuffer* b, int32_t start, int32_t length) {
    if (!(c->flags & CF_CACHE_WRITE) || length <= 0) return;
    // The relay hands over a block it has just read, before the buffer's end
    // moves past it: the block need only lie within the storage.
    if (!b->data || start < 0 || start > b->capacity - length) {
        abandonCacheWrite(c);
        return;
    }
    // One write per block; a short one would leave a file whose body no
    // longer matches its count, so the copy is given up.
    if (write(upstreamOf(c)->cacheFd.get(), b->data + start, static_cast<size_t>(length)) !=
        static_cast<ssize_t>(length)) {
        abandonCacheWrite(c);
        return;
    }
    if (c->server) noteCacheBytes(*c->server, length);
}

void writeCacheBuffer(Connection* c, const ByteBuffer* b) {
    // Only an upstream record writes a copy.
    if (!b->data || !(c->flags & CF_CACHE_WRITE)) return;
    int32_t from = b->start;
    const CacheWrite& entry = upstreamOf(c)->cacheWrite;
    Connection* client = c->partner;
    // The client's queue may still hold an interim head (100 Continue) in
    // front of this response's own: the file starts where the head began.
    if ((entry.sharing & CE_HEAD_MARKED) && client && b == &client->out) {
        int64_t sinceHead = client->bytesOut + pendingOutput(client) - entry.headMark;
        if (sinceHead < 0 || sinceHead > b->end - b->start) {
            if (c->flags & CF_CACHE_WRITE) abandonCacheWrite(c);
            return;
        }
        from = static_cast<int32_t>(b->end - sinceHead);
    }
    writeCacheBytes(c, b, from, b->end - from);
}

}  // namespace marrowfen
