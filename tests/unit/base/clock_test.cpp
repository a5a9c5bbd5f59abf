#include "base/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/helpers.h"

namespace marrowfen {

namespace {

struct ClockFile {
    std::string path;
    ClockFile() {
        char name[] = "/tmp/clock-test-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) close(fd);
    }
    ~ClockFile() {
        unsetenv("MARROWFEN_TEST_CLOCK");
        unlink(path.c_str());
    }
    void write(int64_t offsetMs, size_t size = sizeof(int64_t)) const {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &offsetMs, size, 0), static_cast<ssize_t>(size));
        close(fd);
    }
};

TEST(ClockTest, AdvanceMovesEveryReadingAndResetUndoesIt) {
    int64_t mono = Clock::monotonicMs(), wall = Clock::wallMs();
    int32_t seconds = nowSeconds();
    Clock::advance(3600 * 1000);
    EXPECT_GE(Clock::monotonicMs() - mono, 3600 * 1000);
    EXPECT_GE(Clock::wallMs() - wall, 3600 * 1000);
    EXPECT_GE(nowSeconds() - seconds, 3600);
    Clock::reset();
    EXPECT_LT(Clock::monotonicMs() - mono, 60 * 1000);
}

// The offset file moves a daemon's time; one that someone else could write
// (or that is no offset at all) is refused and the real time stands.
TEST(ClockTest, OffsetFileIsTakenOnlyWhenNobodyElseMayWriteIt) {
    ClockFile file;
    setenv("MARROWFEN_TEST_CLOCK", file.path.c_str(), 1);
    const struct {
        const char* name;
        mode_t mode;
        size_t size;
        const char* problem;
    } refused[] = {
        {"group may write", 0620, 8, "may be written by others"},
        {"anyone may write", 0606, 8, "may be written by others"},
        {"too short", 0600, 4, "is not a file of eight bytes"},
    };
    for (const auto& tc : refused) {
        file.write(0, tc.size);
        ASSERT_EQ(chmod(file.path.c_str(), tc.mode), 0);
        const char* problem = nullptr;
        EXPECT_FALSE(Clock::attachFromEnvironment(&problem)) << tc.name;
        EXPECT_STREQ(problem, tc.problem) << tc.name;
        EXPECT_FALSE(Clock::movable()) << tc.name;
    }
    setenv("MARROWFEN_TEST_CLOCK", (file.path + ".missing").c_str(), 1);
    const char* problem = nullptr;
    EXPECT_FALSE(Clock::attachFromEnvironment(&problem));
    EXPECT_STREQ(problem, "cannot be opened");

    setenv("MARROWFEN_TEST_CLOCK", file.path.c_str(), 1);
    ASSERT_EQ(chmod(file.path.c_str(), 0600), 0);
    file.write(0);
    ASSERT_TRUE(Clock::attachFromEnvironment(&problem)) << problem;
    EXPECT_TRUE(Clock::movable());
    int64_t before = Clock::monotonicMs();
    file.write(90 * 1000);  // seen at the next read, without another call
    EXPECT_GE(Clock::monotonicMs() - before, 90 * 1000);
    file.write(0);
}

}  // namespace

}  // namespace marrowfen
