/*
 * Checks how the access log is opened, closed and rotated by comparing the files on disk before
 * and after. The tests use plain file names relative to the current directory. The fixture opens
 * the error log first, so each failure can be read back from marrowfen.log, and an empty
 * marrowfen.log shows that nothing was reported. Most rotation cases are table entries that
 * describe the directory as a map from file name to content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "error_log_test_dir.h"

namespace marrowfen {

using ::testing::MatchesRegex;

namespace {

class AccessLogFileTest : public LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        ASSERT_EQ(openErrorLog(*server), 1);
    }
};

TEST_F(AccessLogFileTest, OpenAppendsAcrossStarts) {
    writeFile("access.log", "earlier run\n");
    ASSERT_EQ(openAccessLog(*server), 1);
    fputs("this run\n", server->accessLog);
    // fputs may leave the text in the stream's buffer; closing writes it out, so the file is read
    // only afterwards.
    closeAccessLog(*server);
    EXPECT_EQ(server->accessLog, nullptr);
    EXPECT_EQ(readFile("access.log"), "earlier run\nthis run\n");
}

TEST_F(AccessLogFileTest, OpenFailureIsLoggedAndLeavesTheLogClosed) {
    // A directory under the log's name cannot be opened for writing, whatever rights the test runs
    // with.
    std::filesystem::create_directory("access.log");
    EXPECT_EQ(openAccessLog(*server), 0);
    EXPECT_EQ(server->accessLog, nullptr);
    EXPECT_THAT(readFile("marrowfen.log"), MatchesRegex("[0-9a-f]{8}:Cannot open log file: access.log,[^\n]+\n"));
}

struct RotationCase {
    const char* name;
    // The highest number a rotated log may carry, not the number of files: 5 keeps access.log.0 to
    // access.log.5, six files beside the live one.
    int maxRotate;
    std::map<std::string, std::string> before;  // file name -> content
    std::map<std::string, std::string> after;
};

// GoogleTest prints a parameter through this function, so a failure shows the case name and not
// the raw bytes of the struct.
void PrintTo(const RotationCase& rc, std::ostream* os) { *os << rc.name; }

class RotationTest : public AccessLogFileTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, ShiftsNumberedLogsAndStartsAnEmptyLiveLog) {
    const RotationCase& rc = GetParam();
    server->maxLogRotate = rc.maxRotate;
    // Written before the log is opened; opening appends, so the live content is still there to be
    // rotated.
    for (const auto& [name, content] : rc.before) writeFile(name, content);
    ASSERT_EQ(openAccessLog(*server), 1);

    EXPECT_EQ(rotateAccessLog(*server), 1);
    EXPECT_NE(server->accessLog, nullptr);
    closeAccessLog(*server);

    std::map<std::string, std::string> found;
    // Collects whatever starts with "access.log", which leaves out marrowfen.log. Comparing whole
    // maps also catches a file that should have gone or should not have appeared.
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("access.log", 0) == 0)
            found[entry.path().filename().string()] = readFile(entry.path().string());
    EXPECT_EQ(found, rc.after);
    // Numbers missing from the sequence are normal and must not be reported as failed moves.
    EXPECT_EQ(readFile("marrowfen.log"), "");
}

// Each file moves up by one, from the highest number down, so that none overwrites its neighbour.
// In GapsAreSkipped 2 becomes 3, 1 does not exist, 0 becomes 1 and the live log becomes 0, which
// leaves a new gap at 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTest,
    ::testing::Values(
        RotationCase{"NoNumberedFiles", 5, {{"access.log", "live"}}, {{"access.log", ""}, {"access.log.0", "live"}}},
        RotationCase{"FullSetDropsTheOldest",
                     5,
                     {{"access.log", "live"},
                      {"access.log.0", "n0"},
                      {"access.log.1", "n1"},
                      {"access.log.2", "n2"},
                      {"access.log.3", "n3"},
                      {"access.log.4", "n4"},
                      {"access.log.5", "n5"}},
                     {{"access.log", ""},
                      {"access.log.0", "live"},
                      {"access.log.1", "n0"},
                      {"access.log.2", "n1"},
                      {"access.log.3", "n2"},
                      {"access.log.4", "n3"},
                      {"access.log.5", "n4"}}},
        RotationCase{"GapsAreSkipped",
                     3,
                     {{"access.log", "live"}, {"access.log.0", "n0"}, {"access.log.2", "n2"}},
                     {{"access.log", ""}, {"access.log.0", "live"}, {"access.log.1", "n0"}, {"access.log.3", "n2"}}},
        RotationCase{"FilesBeyondTheLimitAreLeftAlone",
                     1,
                     {{"access.log", "live"}, {"access.log.0", "n0"}, {"access.log.1", "n1"}, {"access.log.2", "n2"}},
                     {{"access.log", ""}, {"access.log.0", "live"}, {"access.log.1", "n0"}, {"access.log.2", "n2"}}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST_F(AccessLogFileTest, FailedMoveOfTheLiveLogLeavesItClosed) {
    ASSERT_EQ(openAccessLog(*server), 1);
    // Someone removed the live file under the running server.
    std::filesystem::remove("access.log");
    // The open stream survives the removal of its name, but the rename finds no file. Rotation
    // then gives up without creating a new live log, so the log stays closed.
    EXPECT_EQ(rotateAccessLog(*server), 0);
    EXPECT_EQ(server->accessLog, nullptr);
    EXPECT_FALSE(exists("access.log"));
    EXPECT_THAT(readFile("marrowfen.log"),
                MatchesRegex("[0-9a-f]{8}:Could not rename logfile: access.log->access.log.0,[^\n]+\n"));
}

TEST_F(AccessLogFileTest, NumberedLogThatCannotBeReplacedIsReportedAndRotationGoesOn) {
    // With a limit of 1, access.log.1 is the oldest log and the first one rotation tries to
    // remove.
    server->maxLogRotate = 1;
    writeFile("access.log", "live");
    writeFile("access.log.0", "n0");
    // A non-empty directory in place of the oldest log can be neither
    // removed nor replaced by a file.
    std::filesystem::create_directories("access.log.1/keep");
    ASSERT_EQ(openAccessLog(*server), 1);

    // Still a success, since the live log was moved and reopened. As access.log.0 could not move
    // up, the live log replaces it and "n0" is lost.
    EXPECT_EQ(rotateAccessLog(*server), 1);
    EXPECT_EQ(readFile("access.log.0"), "live");
    EXPECT_EQ(readFile("access.log"), "");
    EXPECT_TRUE(exists("access.log.1/keep"));
    EXPECT_THAT(readFile("marrowfen.log"),
                MatchesRegex("[0-9a-f]{8}:Could not remove logfile: access.log.1,[^\n]+\n"
                             "[0-9a-f]{8}:Could not rename logfile: access.log.0->access.log.1,[^\n]+\n"));
}

}  // namespace

}  // namespace marrowfen
