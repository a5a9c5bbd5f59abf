#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/date_stamp.h"

namespace marrowfen {

struct ServerState;

// Hot copies of the cache tree held in memory, so that a hit makes no file
// system call. A copy is what its file holds after line 2 (head and body as
// stored) with the stamps of line 2; it enters when its file is served and
// leaves when its file is replaced or removed by this process, when it is
// the least recently used one over memoryCacheMegs, or when the setting
// turns the cache off. Bodies above memoryCacheMaxKB stay on disk only.
struct MemoryCopy {
    std::string key;       // the URL; the copy made for gzip clients adds "\ngzip"
    std::string fileName;  // the slot file it was read from
    std::shared_ptr<const std::string> response;
    int64_t bodyBytes = 0;
    DateStamp lastModified{};
    DateStamp expires{};
    uint32_t vary = 0;        // CE_VARIES or 0: copies that vary otherwise are not kept
    uint32_t codings = 0;     // the stored Content-Encoding's bits
    uint32_t generation = 0;  // with workers: its file's change count when read
};

// The copy held for key (now the most recently used), or null.
const MemoryCopy* findMemoryCopy(ServerState& server, std::string_view key);
// Keeps copy in place of any held for its key or its file; false when the
// settings leave it on disk only.
bool keepMemoryCopy(ServerState& server, MemoryCopy copy);
// Whether a copy of this body size would be kept at all.
bool fitsMemoryCache(const ServerState& server, int64_t bodyBytes);
// The copy of key, and the copy read from fileName, go (their disk copy is
// replaced or gone).
void dropMemoryCopy(ServerState& server, std::string_view key);
void dropMemoryFile(ServerState& server, const std::string& fileName);
// With workers other processes replace and remove files too: each change
// is counted where all of them see it, and a copy read before a change of
// its file is dropped at its next hit, without a file-system call.
void noteCacheFileChanged(ServerState& server, const char* fileName);
uint32_t cacheFileGeneration(const ServerState& server, const char* fileName);
// Bytes held: each copy's key, head and body.
int64_t memoryCacheBytes(const ServerState& server);
int32_t memoryCacheCopies(const ServerState& server);
void freeMemoryCache(ServerState& server);

}  // namespace marrowfen
