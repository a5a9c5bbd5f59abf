#pragma once
#include <cstdint>
#include <dirent.h>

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
};
