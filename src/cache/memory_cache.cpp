#include "cache/memory_cache.h"

#include <functional>
#include <list>
#include <string_view>
#include <unordered_map>

#include "records/server_state.h"

namespace marrowfen {

// Decimal units, as maxCacheMegs.
constexpr int64_t kBytesPerMeg = 1000000;
constexpr int64_t kBytesPerKB = 1000;

// Looked up by a view of the key: a hit or a miss makes no string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using CopyIndex = std::unordered_map<std::string, std::list<MemoryCopy>::iterator, TextHash, std::equal_to<>>;

struct MemoryCache {
    std::list<MemoryCopy> copies;  // most recently used first
    CopyIndex byKey;
    CopyIndex byFile;
    int64_t bytes = 0;
};

namespace {

uint32_t generationSlot(const char* fileName) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char* p = fileName; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    return h & (kCacheGenerationSlots - 1);
}

int64_t limitOf(const ServerState& server) { return int64_t{server.memoryCacheMegs} * kBytesPerMeg; }

int64_t sizeOf(const MemoryCopy& copy) {
    return static_cast<int64_t>(copy.key.size() + (copy.response ? copy.response->size() : 0));
}

void forget(MemoryCache& cache, std::list<MemoryCopy>::iterator at) {
    cache.bytes -= sizeOf(*at);
    cache.byKey.erase(at->key);
    cache.byFile.erase(at->fileName);
    cache.copies.erase(at);
}

// The cache as the settings now allow it: none when turned off, and never
// more than the limit (a limit read lower takes effect at the next use).
MemoryCache* usable(ServerState& server) {
    MemoryCache* cache = server.memoryCache;
    if (limitOf(server) <= 0) {
        if (cache) freeMemoryCache(server);
        return nullptr;
    }
    if (!cache) cache = server.memoryCache = new MemoryCache;
    while (cache->bytes > limitOf(server)) forget(*cache, std::prev(cache->copies.end()));
    return cache;
}

}  // namespace

bool fitsMemoryCache(const ServerState& server, int64_t bodyBytes) {
    return limitOf(server) > 0 && bodyBytes <= int64_t{server.memoryCacheMaxKB} * kBytesPerKB;
}

const MemoryCopy* findMemoryCopy(ServerState& server, std::string_view key) {
    // Nothing is made for a look-up alone.
    MemoryCache* cache = server.memoryCache ? usable(server) : nullptr;
    if (!cache) return nullptr;
    auto found = cache->byKey.find(key);
    if (found == cache->byKey.end()) return nullptr;
    if (server.cacheGenerations &&
        found->second->generation != cacheFileGeneration(server, found->second->fileName.c_str())) {
        forget(*cache, found->second);
        return nullptr;
    }
    cache->copies.splice(cache->copies.begin(), cache->copies, found->second);
    return &*found->second;
}

bool keepMemoryCopy(ServerState& server, MemoryCopy copy) {
    if (!copy.response || !fitsMemoryCache(server, copy.bodyBytes)) return false;
    MemoryCache* cache = usable(server);
    if (!cache || sizeOf(copy) > limitOf(server)) return false;
    dropMemoryCopy(server, copy.key);
    dropMemoryFile(server, copy.fileName);
    int64_t size = sizeOf(copy);
    while (cache->bytes + size > limitOf(server)) forget(*cache, std::prev(cache->copies.end()));
    cache->copies.push_front(std::move(copy));
    auto at = cache->copies.begin();
    cache->byKey[at->key] = at;
    cache->byFile[at->fileName] = at;
    cache->bytes += size;
    return true;
}

void dropMemoryCopy(ServerState& server, std::string_view key) {
    MemoryCache* cache = server.memoryCache;
    if (!cache) return;
    auto found = cache->byKey.find(key);
    if (found != cache->byKey.end()) forget(*cache, found->second);
}

void dropMemoryFile(ServerState& server, const std::string& fileName) {
    MemoryCache* cache = server.memoryCache;
    if (!cache) return;
    auto found = cache->byFile.find(fileName);
    if (found != cache->byFile.end()) forget(*cache, found->second);
}

void noteCacheFileChanged(ServerState& server, const char* fileName) {
    if (server.cacheGenerations)
        __atomic_fetch_add(&server.cacheGenerations[generationSlot(fileName)], 1, __ATOMIC_RELEASE);
}

uint32_t cacheFileGeneration(const ServerState& server, const char* fileName) {
    if (!server.cacheGenerations) return 0;
    return __atomic_load_n(&server.cacheGenerations[generationSlot(fileName)], __ATOMIC_ACQUIRE);
}

int64_t memoryCacheBytes(const ServerState& server) { return server.memoryCache ? server.memoryCache->bytes : 0; }

int32_t memoryCacheCopies(const ServerState& server) {
    return server.memoryCache ? static_cast<int32_t>(server.memoryCache->copies.size()) : 0;
}

void freeMemoryCache(ServerState& server) {
    delete server.memoryCache;
    server.memoryCache = nullptr;
}

}  // namespace marrowfen
