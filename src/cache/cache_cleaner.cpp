/*
 * Walks the cache tree under "data" in short slices, records the size and access time of its
 * files, then deletes the least recently accessed ones until the total fits the server's limit.
 * cleanerTick drives a pass and keeps its state in server.cleaner, so an unfinished walk resumes
 * where it stopped. A pass is due a day after the last one, or sooner when callCleaner pulls
 * nextRun forward: noteCacheBytes does so on growth, watchCacheLimit on a lowered limit.
 */
#include "cache/cache_cleaner.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/error_log.h"
#include "base/clock.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/number_parse.h"
#include "cache/memory_cache.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr int32_t kDirStackSize = 64;
constexpr int32_t kFileGrowth = 8196;
constexpr int kWalkPathSize = 4095;  // 4094 characters and the NUL
constexpr int64_t kPassInterval = 86400;
constexpr int64_t kBytesPerMeg = 1000000;
// A called pass waits for an idle moment at most this long, then runs
// between busy passes of the loop.
constexpr int64_t kCalledPassWait = 30;

// A clock set on the cleaner replaces the real one. It must count seconds too, because the
// intervals here are added to its result.
int64_t cleanerNow(const CacheCleaner* cleaner) {
    return cleaner->clock ? cleaner->clock() : int64_t{Clock::seconds()};
}

// Leading hex digits at text; a name too long for them matches no file.
uint32_t hexAt(const char* text) { return static_cast<uint32_t>(readHex(text, UINT32_MAX).value); }

// Index of the '/' before position from, or -1 when there is none.
long slashBefore(const char* path, long from) {
    for (long i = from - 1; i >= 0; i--)
        if (path[i] == '/') return i;
    return -1;
}

// A copy being written is named ".4a0.<pid>.<n>" beside its slot. One whose
// writer ended without finishing it (a crash) is removed once it has not
// grown for this long: a live writer's file grows with every block, and
// its origin would have timed out long before.
constexpr int64_t kStaleCopySeconds = 3600;

// Exactly three hex digits and a dot must follow the first dot, with something behind them:
// ".4a0.12.1" matches, ".4a0." and ".." do not.
bool copyInProgressName(const char* name) {
    return name[0] == '.' && strlen(name) > 5 && strspn(name + 1, "0123456789abcdef") == 3 && name[4] == '.';
}

void removeStaleCopy(const CacheCleaner* cleaner, const char* dir, const char* name) {
    if (!copyInProgressName(name)) return;
    char path[kWalkPathSize];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A copy last written at 1000 is kept up to 4600 and removed from 4601 on.
    if (static_cast<int64_t>(st.st_mtime) + kStaleCopySeconds < cleanerNow(cleaner)) unlink(path);
}

}  // namespace

void cleanOnIdle(ServerState& server) {
    cleanerTick(server);
    if (server.accessLog) fflush(server.accessLog);
}

// Answers 0 when no pass is due and 1 after a slice of work, finished or not. nextRun moves on
// only at the end of a pass, so until then the next call continues the walk.
int cleanerTick(ServerState& server) {
    CacheCleaner& cleaner = server.cleaner;
    int64_t now = cleanerNow(&cleaner);
    if (now < cleaner.nextRun) return 0;
    // Bytes written from here on may be missed by the walk: they count
    // towards the next pass.
    if (walkDepth(cleaner) == 0 && cleaner.fileCount == 0) cleaner.bytesSincePass = 0;
    if (scanCacheTree(&cleaner)) {
        int64_t limit = static_cast<int64_t>(server.maxCacheMegs) * kBytesPerMeg;
        // Saved before resetCleaner sets the total back to zero.
        int64_t total = cleaner.totalBytes;
        int64_t removed = 0;
        evictCacheFiles(&cleaner, limit, &removed);
        resetCleaner(&cleaner);
        cleaner.bytesAfterPass = total - removed;
        cleaner.calledAt = 0;
        cleaner.nextRun = now + kPassInterval;
    }
    return 1;
}

// Estimates the cache size as what the last pass left plus what was written since. With a limit of
// 10, a sum of 10000000 bytes is still within it and one byte more calls the cleaner. Once a pass
// is called, bytes are still counted but call nothing.
void noteCacheBytes(ServerState& server, int64_t bytes) {
    CacheCleaner& cleaner = server.cleaner;
    cleaner.bytesSincePass += bytes;
    if (cleaner.calledAt) return;
    if (cleaner.bytesAfterPass + cleaner.bytesSincePass <= static_cast<int64_t>(server.maxCacheMegs) * kBytesPerMeg)
        return;
    callCleaner(server);
}

void callCleaner(ServerState& server) {
    CacheCleaner& cleaner = server.cleaner;
    int64_t now = cleanerNow(&cleaner);
    // A repeated call keeps the first time, so that it cannot put off the forced run in
    // watchCacheLimit.
    if (!cleaner.calledAt) cleaner.calledAt = now;
    if (cleaner.nextRun > now) cleaner.nextRun = now;
}

// The first call only notes the limit, as limitMegs is still 0 and there is nothing to compare
// with.
void watchCacheLimit(ServerState& server) {
    CacheCleaner& cleaner = server.cleaner;
    if (cleaner.limitMegs && server.maxCacheMegs < cleaner.limitMegs) callCleaner(server);
    cleaner.limitMegs = server.maxCacheMegs;
    if (cleaner.calledAt && cleanerNow(&cleaner) >= cleaner.calledAt + kCalledPassWait) cleanerTick(server);
}

// Answers 1 when the walk is over, also when "data" cannot be opened, and 0 when its time is up.
// The open directories stay in cleaner->walk, so the next call reads on from the same entry.
int scanCacheTree(CacheCleaner* cleaner) {
    // The clock counts whole seconds, so a slice ends at the first check after the second changes.
    int64_t deadline = cleanerNow(cleaner) + 1;
    if (walkDepth(*cleaner) == 0 && !pushCacheDir(cleaner, "data")) return 1;
    char path[kWalkPathSize];
    for (;;) {
        if (cleanerNow(cleaner) >= deadline) return 0;
        // Fetched anew each round, because a push or pop changes which directory is on top.
        CleanerDir* current = &cleaner->walk->dirs.back();
        struct dirent* entry = readdir(current->dir.get());
        if (!entry) {
            if (!popCacheDir(cleaner)) {
                cleaner->scanDone = 1;
                return 1;
            }
            continue;
        }
        // This also skips "." and "..", which would otherwise lead the walk round in circles.
        if (entry->d_name[0] == '.') {
            removeStaleCopy(cleaner, current->path.c_str(), entry->d_name);
            continue;
        }
        snprintf(path, sizeof path, "%s/%s", current->path.c_str(), entry->d_name);
        struct stat st;
        if (stat(path, &st) != 0) {
            // A file may vanish between readdir and stat; that is not worth a message.
            if (errno != ENOENT) logError(cleaner->server, "Could not stat cache file: %s, %s\n", path, errnoText());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A subdirectory that cannot be opened is logged there and the walk goes on with its
            // siblings.
            pushCacheDir(cleaner, entry->d_name);
        } else if (addCacheFile(cleaner, path, &st)) {
            cleaner->totalBytes += st.st_size;
        }
    }
}

int32_t walkDepth(const CacheCleaner& cleaner) {
    return cleaner.walk ? static_cast<int32_t>(cleaner.walk->dirs.size()) : 0;
}

CleanerDir* pushCacheDir(CacheCleaner* cleaner, const char* name) {
    if (!cleaner->walk) {
        cleaner->walk = new CleanerWalk;
        cleaner->walk->dirs.reserve(kDirStackSize);
    }
    std::vector<CleanerDir>& dirs = cleaner->walk->dirs;
    // Refuses a push when 63 directories are open, so the vector never outgrows its reserved 64
    // places.
    if (dirs.size() + 1 >= static_cast<size_t>(kDirStackSize)) {
        logError(cleaner->server, "cache directories too deep\n");
        return nullptr;
    }
    char path[kWalkPathSize];
    if (!dirs.empty())
        snprintf(path, sizeof path, "%s/%s", dirs.back().path.c_str(), name);
    else
        snprintf(path, sizeof path, "%s", name);
    UniqueDir dir(opendir(path));
    if (!dir) {
        logError(cleaner->server, "problem opening dir: %s, %s\n", path, errnoText());
        return nullptr;
    }
    return &dirs.emplace_back(CleanerDir{std::move(dir), path});
}

// Closes the top directory and answers its parent. Null means none is left, which scanCacheTree
// takes as the end of the walk.
CleanerDir* popCacheDir(CacheCleaner* cleaner) {
    if (walkDepth(*cleaner) == 0) return nullptr;
    std::vector<CleanerDir>& dirs = cleaner->walk->dirs;
    dirs.pop_back();
    return dirs.empty() ? nullptr : &dirs.back();
}

// Rebuilds the hash parts from the path, from the last component backwards. For data/ab/cd/ef/123,
// lowAndSlot is 0x123, bytes holds ef, cd, ab, and hashHigh becomes 0xabcdef. evictCacheFiles
// turns these back into the path, so no path is stored per file.
CacheFileRecord* addCacheFile(CacheCleaner* cleaner, const char* path, const struct stat* st) {
    if (cleaner->fileCount + 1 >= cleaner->fileCapacity) {
        int32_t capacity = cleaner->fileCapacity + kFileGrowth;
        cleaner->files = static_cast<CacheFileRecord*>(
            mustRealloc(cleaner->files, sizeof(CacheFileRecord) * static_cast<size_t>(capacity)));
        cleaner->fileCapacity = capacity;
    }
    long pos = slashBefore(path, static_cast<long>(strlen(path)));
    if (pos < 0) return nullptr;
    uint32_t lowAndSlot = hexAt(path + pos + 1);
    uint32_t bytes[3];
    for (uint32_t& b : bytes) {
        pos = slashBefore(path, pos);
        b = hexAt(path + pos + 1);
    }
    if (pos == 0) return nullptr;
    CacheFileRecord* record = &cleaner->files[cleaner->fileCount++];
    record->hashHigh = bytes[2] * 65536 + bytes[1] * 256 + bytes[0];
    record->lowAndSlot = lowAndSlot;
    record->accessTime = static_cast<int32_t>(st->st_atime);
    record->size = static_cast<int32_t>(st->st_size);
    return record;
}

// Answers the number of files removed and adds their sizes to *removedBytes, which the caller must
// have set and which may be null.
int32_t evictCacheFiles(CacheCleaner* cleaner, int64_t limit, int64_t* removedBytes) {
    int64_t excess = cleaner->totalBytes - limit;
    // A limit of 0 empties the cache, files of no length included.
    if (excess <= 0 && limit > 0) return 0;
    // The hottest files are the ones worth keeping: oldest access first.
    std::sort(cleaner->files, cleaner->files + cleaner->fileCount,
              [](const CacheFileRecord& a, const CacheFileRecord& b) { return a.accessTime < b.accessTime; });
    int32_t removed = 0;
    char path[32];
    for (int32_t i = 0; i < cleaner->fileCount && (excess > 0 || limit <= 0); i++) {
        const CacheFileRecord& record = cleaner->files[i];
        snprintf(path, sizeof path, "data/%02x/%02x/%02x/%03x", (record.hashHigh >> 16) & 0xff,
                 (record.hashHigh >> 8) & 0xff, record.hashHigh & 0xff, record.lowAndSlot);
        // Excess shrinks only when the file is really gone; after a failure the next oldest file
        // is tried instead.
        if (unlink(path) == 0) {
            if (cleaner->server) {
                dropMemoryFile(*cleaner->server, path);
                noteCacheFileChanged(*cleaner->server, path);
            }
            excess -= record.size;
            if (removedBytes) *removedBytes += record.size;
            removed++;
        } else {
            logError(cleaner->server, "Could not remove cache file:%s, %s\n", path, errnoText());
        }
    }
    return removed;
}

// Ends a pass: frees the walk, which closes its directories, and the file records. What schedules
// the next pass is carried over.
void resetCleaner(CacheCleaner* cleaner) {
    delete cleaner->walk;
    free(cleaner->files);
    // Copied after the frees, so its walk and files pointers are dead and must not be carried
    // back.
    CacheCleaner kept = *cleaner;
    *cleaner = CacheCleaner{};
    cleaner->server = kept.server;
    cleaner->nextRun = kept.nextRun;
    cleaner->clock = kept.clock;
    cleaner->bytesAfterPass = kept.bytesAfterPass;
    cleaner->bytesSincePass = kept.bytesSincePass;
    cleaner->calledAt = kept.calledAt;
    cleaner->limitMegs = kept.limitMegs;
}

}  // namespace marrowfen
