#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_file.h"
#include "records/cache_records.h"

namespace marrowfen {

struct ServerState;

// Called by the event loop when a poll wait ended without any event.
void cleanOnIdle(ServerState& server);
// 0 = not yet time; 1 = a slice of the pass ran.
int cleanerTick(ServerState& server);
// Bytes just written into a cache file: once the tree may have passed
// maxCacheMegs, a pass is called for at the next idle moment.
void noteCacheBytes(ServerState& server, int64_t bytes);
// A pass at the next idle moment (the limit was lowered, or passed).
void callCleaner(ServerState& server);
// Every pass of the loop: a lowered maxCacheMegs calls a pass, and a called
// pass that found no idle moment within 30 s runs its slice now.
void watchCacheLimit(ServerState& server);
struct CleanerDir {
    UniqueDir dir;
    std::string path;
};

struct CleanerWalk {
    std::vector<CleanerDir> dirs;  // reserved once: pointers into it stay valid
};

// Directories the walk has open, the tree's own first.
int32_t walkDepth(const CacheCleaner& cleaner);
// 0 = the slice ended with the walk unfinished; 1 = the walk is complete.
int scanCacheTree(CacheCleaner* cleaner);
CleanerDir* pushCacheDir(CacheCleaner* cleaner, const char* name);
CleanerDir* popCacheDir(CacheCleaner* cleaner);
CacheFileRecord* addCacheFile(CacheCleaner* cleaner, const char* path, const struct stat* st);
// Removes the least recently accessed files until the total is within
// limit; their bytes are added to *removedBytes when given.
int32_t evictCacheFiles(CacheCleaner* cleaner, int64_t limit, int64_t* removedBytes = nullptr);
void resetCleaner(CacheCleaner* cleaner);

}  // namespace marrowfen
