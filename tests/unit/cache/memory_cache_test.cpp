#include "cache/memory_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "records/server_state.h"

namespace marrowfen {
namespace {

class MemoryCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ServerState>();
        server->memoryCacheMegs = 1;
        server->memoryCacheMaxKB = 1000;
    }
    void TearDown() override { freeMemoryCache(*server); }

    // A copy of key read from file whose response (head and body) has
    // `size` bytes, `body` of them the body.
    static MemoryCopy copy(const std::string& key, const std::string& file, size_t size, size_t body = 0) {
        MemoryCopy c;
        c.key = key;
        c.fileName = file;
        c.response = std::make_shared<std::string>(size, 'r');
        c.bodyBytes = static_cast<int64_t>(body ? body : size);
        strcpy(c.lastModified, "019941106084937");
        return c;
    }

    bool held(const std::string& key) { return findMemoryCopy(*server, key) != nullptr; }

    std::unique_ptr<ServerState> server;
};

TEST_F(MemoryCacheTest, CountsKeyHeadAndBodyOfEachCopyExactly) {
    ASSERT_TRUE(keepMemoryCopy(*server, copy("http://a/1", "data/00/00/00/000", 1000)));
    ASSERT_TRUE(keepMemoryCopy(*server, copy("http://a/22", "data/00/00/00/001", 500)));
    EXPECT_EQ(memoryCacheBytes(*server), 10 + 1000 + 11 + 500);
    // A new copy of a key, or from a file, takes the old one's place.
    ASSERT_TRUE(keepMemoryCopy(*server, copy("http://a/1", "data/00/00/00/000", 300)));
    EXPECT_EQ(memoryCacheBytes(*server), 10 + 300 + 11 + 500);
    ASSERT_TRUE(keepMemoryCopy(*server, copy("http://a/3", "data/00/00/00/001", 200)));
    EXPECT_FALSE(held("http://a/22"));
    EXPECT_EQ(memoryCacheBytes(*server), 10 + 300 + 10 + 200);
    EXPECT_EQ(memoryCacheCopies(*server), 2);
    const MemoryCopy* found = findMemoryCopy(*server, "http://a/1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->response->size(), 300u);
    EXPECT_STREQ(found->lastModified, "019941106084937");
}

TEST_F(MemoryCacheTest, LeastRecentlyUsedGoFirstWhenTheLimitIsReached) {
    // 1 MB: three copies of 300 kB fit, a fourth pushes out the one used
    // least recently.
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(keepMemoryCopy(*server, copy(key, key, 300000)));
    EXPECT_TRUE(held("a"));
    ASSERT_TRUE(keepMemoryCopy(*server, copy("d", "d", 300000)));
    EXPECT_FALSE(held("b"));
    for (const char* key : {"a", "c", "d"}) EXPECT_TRUE(held(key)) << key;
    EXPECT_EQ(memoryCacheBytes(*server), 3 * 300001);
    // Larger than the whole limit: never kept, and nothing goes for it.
    EXPECT_FALSE(keepMemoryCopy(*server, copy("e", "e", 1000001, 10)));
    EXPECT_EQ(memoryCacheCopies(*server), 3);
}

TEST_F(MemoryCacheTest, SettingsDecideWhatEntersAndWhatStays) {
    server->memoryCacheMaxKB = 1;
    EXPECT_TRUE(keepMemoryCopy(*server, copy("small", "f1", 1200, 1000)));
    EXPECT_FALSE(keepMemoryCopy(*server, copy("large", "f2", 1200, 1001)));
    EXPECT_FALSE(held("large"));

    // A limit read lower takes effect at the next use; 0 frees everything.
    server->memoryCacheMaxKB = 1000;
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(keepMemoryCopy(*server, copy(key, key, 300000)));
    server->memoryCacheMegs = 0;
    EXPECT_FALSE(held("c"));
    EXPECT_EQ(server->memoryCache, nullptr);
    EXPECT_FALSE(keepMemoryCopy(*server, copy("a", "a", 10)));
    EXPECT_EQ(memoryCacheBytes(*server), 0);
}

TEST_F(MemoryCacheTest, CopyGoesWithItsKeyOrItsFile) {
    ASSERT_TRUE(keepMemoryCopy(*server, copy("k1", "data/00/00/00/000", 10)));
    ASSERT_TRUE(keepMemoryCopy(*server, copy("k2", "data/00/00/00/001", 10)));
    dropMemoryFile(*server, "data/00/00/00/000");
    dropMemoryCopy(*server, "k2");
    dropMemoryCopy(*server, "never kept");
    EXPECT_FALSE(held("k1"));
    EXPECT_FALSE(held("k2"));
    EXPECT_EQ(memoryCacheBytes(*server), 0);
    // A copy being relayed keeps its bytes after it left the cache.
    ASSERT_TRUE(keepMemoryCopy(*server, copy("k3", "f3", 10)));
    std::shared_ptr<const std::string> relayed = findMemoryCopy(*server, "k3")->response;
    dropMemoryCopy(*server, "k3");
    EXPECT_EQ(relayed->size(), 10u);
}

}  // namespace
}  // namespace marrowfen
