#pragma once
#include <cstdint>

#include "base/date_stamp.h"

namespace marrowfen {

// Counts of changes of the cache files that worker processes share, by a
// hash of the file's name.
constexpr uint32_t kCacheGenerationSlots = 1 << 16;

struct ServerState;

// The cache file of a connection's URL and the two stamps stored with it.
struct CacheEntry {
    char fileName[24];
    DateStamp lastModified;
    DateStamp expires;
    uint8_t variant;  // 1: fileName is the copy made for clients that take gzip
};

// What an upstream record's answer may do in the cache, and the copy of it
// being written: a client has none of this.
struct CacheWrite {
    uint32_t sharing;  // CE_ bits (cache/cache_sharing.h)
    int64_t headMark;  // bytes queued for the client before the response head began
    // The file being written beside the entry's fileName, renamed onto it
    // once whole, so that no reader (of this process or another) sees a
    // copy in part.
    char tempName[48];
};

// One cache file seen by the cleaner; its path is packed into two numbers.
struct CacheFileRecord {
    uint32_t hashHigh;
    uint32_t lowAndSlot;
    int32_t accessTime;
    int32_t size;
};
static_assert(sizeof(CacheFileRecord) == 16);

// The open directories of an unfinished walk (cache/cache_cleaner.h); on
// the heap, so that the cleaner stays plain bytes.
struct CleanerWalk;

struct CacheCleaner {
    int64_t nextRun;
    CleanerWalk* walk;  // null until the first directory opens
    CacheFileRecord* files;
    ServerState* server;
    int32_t fileCapacity;
    int32_t fileCount;
    int64_t totalBytes;
    int32_t scanDone;
    // Seconds clock for the walk's time slices; null means time(). Only
    // tests set it, to end a slice after a known number of steps.
    int64_t (*clock)();
    // Kept across passes: what the last pass left, and what was written into
    // cache files since it began. Their sum past the limit calls a pass.
    int64_t bytesAfterPass;
    int64_t bytesSincePass;
    int64_t calledAt;   // when such a pass was called for; 0: none waits
    int32_t limitMegs;  // maxCacheMegs as last seen; a lower one calls a pass
};

}  // namespace marrowfen
