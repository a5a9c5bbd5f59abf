#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <cstdint>

#include "records/cache_records.h"

namespace marrowfen {

struct ServerState;

// Called by the event loop when a poll wait ended without any event.
void cleanOnIdle(ServerState& server);
// 0 = not yet time; 1 = a slice of the pass ran.
int cleanerTick(ServerState& server);
// 0 = the slice ended with the walk unfinished; 1 = the walk is complete.
int scanCacheTree(CacheCleaner* cleaner);
CleanerDir* pushCacheDir(CacheCleaner* cleaner, const char* name);
CleanerDir* popCacheDir(CacheCleaner* cleaner);
CacheFileRecord* addCacheFile(CacheCleaner* cleaner, const char* path, const struct stat* st);
// Removes the least recently accessed files until the total is within limit.
int32_t evictCacheFiles(CacheCleaner* cleaner, int64_t limit);
void resetCleaner(CacheCleaner* cleaner);

}  // namespace marrowfen
