/*
 * Tests the cleaner that walks the data tree, records the cache files and removes the least
 * recently read ones until the size limit is met. A test of a whole pass usually plants files with
 * chosen access times, sets maxCacheMegs and calls cleanerTick, which answers 1 when a pass ran
 * and 0 when none was due; then it looks at the files left, the error log and the cleaner's
 * counters. The clock is replaced, so the schedule depends on the stored nextRun and not on real
 * time.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cache/cache_cleaner.h"
#include "cache_dir_fixture.h"

namespace marrowfen {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// The walk's clock: a second passes every tickEvery readings.
int64_t gClockReadings = 0;
int64_t gTickEvery = 0;
// gTickEvery is a divisor and has to be set before this clock is read. With 4, readings 0 to 3
// give 1000 and readings 4 to 7 give 1001.
int64_t steppingClock() { return 1000 + gClockReadings++ / gTickEvery; }

// A clock that stands still: every walk finishes in one slice.
constexpr int64_t kNow = 2000000000;
int64_t stoppedClock() { return kNow; }

class CacheCleanerTest : public CacheDirTest {
protected:
    void SetUp() override {
        // The base must run first, since it creates the server record that holds the cleaner.
        CacheDirTest::SetUp();
        cleaner().clock = stoppedClock;
    }

    CacheCleaner& cleaner() { return server->cleaner; }

    void TearDown() override {
        // The cleaner is reset before the base closes the error log and leaves the directory.
        resetCleaner(&cleaner());
        CacheDirTest::TearDown();
    }

    // A cache file of size bytes last read at accessTime.
    static void plantFile(const std::string& name, size_t size, time_t accessTime) {
        plant(name, std::string(size, 'x'));
        // Both stamps are set by hand, as a file just written would carry the current time and the
        // order of eviction would be lost.
        struct timespec times[2] = {{accessTime, 0}, {accessTime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }

    static std::vector<std::string> filesLeft() {
        std::vector<std::string> names;
        // The directory iterator throws on a missing directory.
        if (!exists("data")) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator("data"))
            if (entry.is_regular_file()) names.push_back(entry.path().string());
        return names;
    }
};

TEST_F(CacheCleanerTest, PacksTheFilePathIntoTwoNumbers) {
    struct stat st {};
    st.st_size = 1234;
    st.st_atime = 777;
    // The three folders become one number, 13/ba/03 giving 0x13ba03, and the file name with its
    // slot digit the other, 4a0 giving 0x4a0. The last two rows lack the expected shape and get no
    // record.
    const struct {
        const char* path;
        bool recorded;
        uint32_t hashHigh;
        uint32_t lowAndSlot;
    } cases[] = {
        {"data/13/ba/03/4a0", true, 0x13ba03, 0x4a0},
        {"data/00/0a/01/0a5", true, 0x000a01, 0x0a5},
        {"nofolder", false, 0, 0},
        {"/13/ba/03/4a0", false, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        CacheFileRecord* record = addCacheFile(&cleaner(), row.path, &st);
        ASSERT_EQ(record != nullptr, row.recorded);
        if (!record) continue;
        EXPECT_EQ(record->hashHigh, row.hashHigh);
        EXPECT_EQ(record->lowAndSlot, row.lowAndSlot);
        EXPECT_EQ(record->size, 1234);
        EXPECT_EQ(record->accessTime, 777);
    }
    EXPECT_EQ(cleaner().fileCount, 2);
}

TEST_F(CacheCleanerTest, EvictsTheLeastRecentlyAccessedFirst) {
    const time_t now = time(nullptr);
    plantFile("data/13/ba/03/4a0", 400000, now - 3000);
    plantFile("data/13/ba/03/4a1", 400000, now - 1000);
    plantFile("data/00/0a/01/0a5", 400000, now - 2000);
    plantFile("data/ff/00/00/000", 400000, now);
    server->maxCacheMegs = 1;

    // Removing the first file leaves 1.2 MB, still too much; removing the second leaves 0.8 MB and
    // the pass stops.
    EXPECT_EQ(cleanerTick(*server), 1);
    // 1.6 MB against 1 MB: the two oldest go, the newest two stay.
    EXPECT_THAT(filesLeft(), UnorderedElementsAre("data/13/ba/03/4a1", "data/ff/00/00/000"));
    EXPECT_EQ(errorLog(), "");
    EXPECT_EQ(cleaner().nextRun, kNow + 86400);
    // The pass drops its records and closes its directories but keeps the link to the server.
    EXPECT_EQ(cleaner().fileCount, 0);
    EXPECT_EQ(walkDepth(cleaner()), 0);
    EXPECT_EQ(cleaner().server, server.get());

    // Nothing more until a day has passed.
    plantFile("data/13/ba/03/4a0", 400000, now);
    EXPECT_EQ(cleanerTick(*server), 0);
    EXPECT_TRUE(exists("data/13/ba/03/4a0"));
}

TEST_F(CacheCleanerTest, LimitDecidesHowMuchGoes) {
    const time_t now = time(nullptr);
    const struct {
        int megs;
        size_t left;
    } cases[] = {
        {2, 3},  // within the limit: nothing removed
        {0, 0},  // a limit of 0 empties the cache
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.megs);
        plantFile("data/13/ba/03/4a0", 500000, now - 10);
        plantFile("data/13/ba/03/4a1", 500000, now - 5);
        plantFile("data/13/ba/04/4a0", 0, now);
        server->maxCacheMegs = row.megs;
        // The pass of the row before set nextRun a day ahead, and with the clock standing still
        // none would be due.
        cleaner().nextRun = 0;
        EXPECT_EQ(cleanerTick(*server), 1);
        EXPECT_EQ(filesLeft().size(), row.left);
    }
}

// Between daily passes: bytes written past the limit, or a lower limit,
// call a pass for the next idle moment; bytes within it do not.
TEST_F(CacheCleanerTest, PassIsCalledOnceTheLimitCouldHaveBeenPassed) {
    server->maxCacheMegs = 1;
    plantFile("data/13/ba/03/4a0", 600000, kNow - 10);
    ASSERT_EQ(cleanerTick(*server), 1);  // the pass at start: within the limit
    ASSERT_EQ(cleaner().nextRun, kNow + 86400);
    EXPECT_EQ(cleaner().bytesAfterPass, 600000);

    // This only counts bytes and writes no file: 600000 from the last pass plus 300000 stays below
    // the limit. The second note brings the count to 1.2 million and sets nextRun to now.
    noteCacheBytes(*server, 300000);
    EXPECT_EQ(cleanerTick(*server), 0) << "900000 bytes are within the limit";
    plantFile("data/13/ba/03/4a1", 600000, kNow - 5);
    noteCacheBytes(*server, 300000);
    EXPECT_EQ(cleaner().nextRun, kNow);
    EXPECT_EQ(cleanerTick(*server), 1);
    EXPECT_THAT(filesLeft(), UnorderedElementsAre("data/13/ba/03/4a1"));
    EXPECT_EQ(cleaner().bytesAfterPass, 600000);
    EXPECT_EQ(cleaner().bytesSincePass, 0);
    EXPECT_EQ(cleaner().calledAt, 0);
    EXPECT_EQ(cleaner().nextRun, kNow + 86400);

    // The setting read lower: the next look calls a pass.
    watchCacheLimit(*server);
    // Looking at an unchanged limit leaves the schedule alone.
    EXPECT_EQ(cleaner().nextRun, kNow + 86400);
    server->maxCacheMegs = 0;
    watchCacheLimit(*server);
    EXPECT_EQ(cleaner().nextRun, kNow);
    EXPECT_EQ(cleanerTick(*server), 1);
    EXPECT_THAT(filesLeft(), IsEmpty());
}

TEST_F(CacheCleanerTest, WalkIsSlicedAndResumesWhereItStopped) {
    for (int i = 0; i < 6; i++) plantFile("data/13/ba/0" + std::to_string(i) + "/4a0", 100, 0);
    gClockReadings = 0;
    gTickEvery = 4;
    cleaner().clock = steppingClock;

    int slices = 1;
    // scanCacheTree answers 0 while work remains. The bound of 100 turns a walk that makes no
    // headway into a failure instead of a hang.
    while (scanCacheTree(&cleaner()) == 0) {
        ASSERT_GT(walkDepth(cleaner()), 0) << "an unfinished walk keeps its open directories";
        ASSERT_LT(++slices, 100);
    }
    EXPECT_GT(slices, 1);
    EXPECT_EQ(cleaner().scanDone, 1);
    // Six files of 100 bytes: each was counted once, across all slices.
    EXPECT_EQ(cleaner().fileCount, 6);
    EXPECT_EQ(cleaner().totalBytes, 600);
}

TEST_F(CacheCleanerTest, MissingTreeEndsThePassForADay) {
    EXPECT_EQ(cleanerTick(*server), 1);
    std::string log = errorLog();
    // The first nine characters are the time prefix of a log line.
    EXPECT_THAT(log.substr(9), StartsWith("problem opening dir: data, "));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(cleaner().nextRun, kNow + 86400);
    EXPECT_EQ(cleanerTick(*server), 0);
    EXPECT_EQ(errorLog(), log);
}

TEST_F(CacheCleanerTest, SkipsWhatItCannotUse) {
    plantFile("data/13/ba/03/4a0", 100, 0);
    plantFile("data/.hidden/13/ba/03/4a0", 100, 0);
    // Vanished between the directory read and stat: skipped silently.
    std::filesystem::create_symlink("gone", "data/13/ba/03/4a1");
    // stat fails for another reason: reported.
    std::filesystem::create_symlink("loop", "data/13/ba/03/loop");
    std::string deep = "data";
    for (int i = 0; i < 64; i++) deep += "/d";
    std::filesystem::create_directories(deep);
    plantFile(deep + "/4a0", 100, 0);

    // The limit is far above the planted bytes, so nothing is removed for its size.
    server->maxCacheMegs = 500;
    EXPECT_EQ(cleanerTick(*server), 1);
    std::string log = errorLog();
    EXPECT_THAT(log,
                HasSubstr("Could not stat cache file: data/13/ba/03/loop, " + std::string(strerror(ELOOP)) + "\n"));
    EXPECT_THAT(log, HasSubstr("cache directories too deep\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("03/4a1")));  // not the time stamp, which is hex
    EXPECT_TRUE(exists("data/13/ba/03/4a0"));
}

TEST_F(CacheCleanerTest, CopyLeftUnfinishedIsRemovedOnceStaleAndNeverCounted) {
    plantFile("data/13/ba/03/4a0", 100, kNow);
    plantFile("data/13/ba/03/.4a0.77.1", 1000, kNow - 2 * 3600);  // its writer died
    plantFile("data/13/ba/03/.4a1.78.2", 1000, kNow - 60);        // still being written
    plantFile("data/13/ba/03/.hidden", 1000, 0);                  // not a copy
    server->maxCacheMegs = 500;
    EXPECT_EQ(cleanerTick(*server), 1);
    EXPECT_THAT(filesLeft(),
                UnorderedElementsAre("data/13/ba/03/4a0", "data/13/ba/03/.4a1.78.2", "data/13/ba/03/.hidden"));
    // Only the 100 bytes of the finished file count, not the dot files of 1000 each.
    EXPECT_EQ(cleaner().bytesAfterPass, 100);
    EXPECT_EQ(errorLog(), "");
}

TEST_F(CacheCleanerTest, FileThatCannotBeRemovedIsReportedAndTheNextTried) {
    struct stat st {};
    st.st_size = 100;
    st.st_atime = 1;
    addCacheFile(&cleaner(), "data/13/ba/03/4a0", &st);
    st.st_atime = 2;
    addCacheFile(&cleaner(), "data/13/ba/03/4a1", &st);
    cleaner().totalBytes = 200;
    plantFile("data/13/ba/03/4a1", 100, 2);

    // Of the two records only the second has a file. The failed removal frees nothing, so the
    // total stays at 200, above 150, and the second goes as well; had the 100 bytes been taken
    // off, eviction would have stopped at the first.
    EXPECT_EQ(evictCacheFiles(&cleaner(), 150), 1);
    EXPECT_THAT(errorLog().substr(9), StartsWith("Could not remove cache file:data/13/ba/03/4a0, "));
    EXPECT_THAT(filesLeft(), IsEmpty());
}

}  // namespace

}  // namespace marrowfen
