#pragma once
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

struct ServerState;

// One cache file seen by the cleaner; its path is packed into two numbers.
struct CacheFileRecord {
    uint32_t hashHigh;
    uint32_t lowAndSlot;
    int32_t accessTime;
    int32_t size;
};
static_assert(sizeof(CacheFileRecord) == 16);

struct CleanerDir {
    DIR* dir;
    char* path;
};

struct CacheCleaner {
    int64_t nextRun;
    CleanerDir* dirStack;
    int32_t dirDepth;
    int32_t dirCapacity;
    CacheFileRecord* files;
    ServerState* server;
    int32_t fileCapacity;
    int32_t fileCount;
    int64_t totalBytes;
    int32_t scanDone;
    // Seconds clock for the walk's time slices; null means time(). Only
    // tests set it, to end a slice after a known number of steps.
    int64_t (*clock)();
};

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
