/*
 * Checks where error messages go and what each line looks like: into marrowfen.log while it is
 * open, otherwise to standard error, each message with its time in front. The tests write through
 * logError and read the file or the captured standard error back. The later ones cover the file
 * being emptied by another process, several threads writing at once and a thread cancelled while
 * it logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "error_log_test_dir.h"

namespace marrowfen {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// Splits "%08x:message" into its time and message, failing when the prefix
// is not eight lower-case hexadecimal digits and a colon.
void expectPrefixedLine(const std::string& line, time_t before, time_t after, const std::string& message) {
    ASSERT_THAT(line, MatchesRegex("[0-9a-f]{8}:.*")) << line;
    // The prefix is the time in seconds as hexadecimal, so "0000000a:" would be 10. The message
    // starts at index 9, after eight digits and the colon.
    time_t stamp = (time_t)std::stoul(line.substr(0, 8), nullptr, 16);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(line.substr(9), message);
}

class ErrorLogTest : public LogDirTest {};

TEST_F(ErrorLogTest, WritesPrefixedMessageToTheOpenLog) {
    ASSERT_EQ(openErrorLog(*server), 1);
    // The clock is read on both sides of the call and the stamp has to lie between the two, ends
    // included, since all three often fall in the same second.
    time_t before = time(nullptr);
    logError(server.get(), "Could not rename logfile: %s->%s,%s\n", "a", "b", "gone");
    time_t after = time(nullptr);
    expectPrefixedLine(readFile("marrowfen.log"), before, after, "Could not rename logfile: a->b,gone\n");
}

TEST_F(ErrorLogTest, MessagesWithoutLineEndRunOnEachWithItsPrefix) {
    ASSERT_EQ(openErrorLog(*server), 1);
    logError(server.get(), "first");
    logError(server.get(), "second\n");
    // logError adds no line end of its own; a message without one is followed directly by the next
    // prefix.
    EXPECT_THAT(readFile("marrowfen.log"), MatchesRegex("[0-9a-f]{8}:first[0-9a-f]{8}:second\n"));
}

TEST_F(ErrorLogTest, GoesToStandardErrorWithoutServerAndAfterClose) {
    ASSERT_EQ(openErrorLog(*server), 1);
    closeErrorLog(*server);
    EXPECT_EQ(server->errorLog, nullptr);

    testing::internal::CaptureStderr();
    time_t before = time(nullptr);
    logError(nullptr, "Out of memory\n");
    logError(server.get(), "after close\n");
    time_t after = time(nullptr);
    std::string err = testing::internal::GetCapturedStderr();

    // Standard error holds two lines, and the first ends at the first line feed. It comes from the
    // call without a server, the second from the server whose log was closed.
    size_t split = err.find('\n') + 1;
    expectPrefixedLine(err.substr(0, split), before, after, "Out of memory\n");
    expectPrefixedLine(err.substr(split), before, after, "after close\n");
    EXPECT_EQ(readFile("marrowfen.log"), "");
}

TEST_F(ErrorLogTest, EachStartEmptiesTheLog) {
    // Unlike the access log, which is appended to, the error log starts empty each time it is
    // opened.
    writeFile("marrowfen.log", "old run\n");
    ASSERT_EQ(openErrorLog(*server), 1);
    EXPECT_EQ(readFile("marrowfen.log"), "");
}

TEST_F(ErrorLogTest, EmptiedByAnotherProcessGoesOnAtTheNewEnd) {
    ASSERT_EQ(openErrorLog(*server), 1);
    logError(server.get(), "before the other start\n");
    // "-testConfig" or "-shutdown" opens the log afresh, which empties it.
    ASSERT_EQ(truncate("marrowfen.log", 0), 0);
    logError(server.get(), "after\n");
    EXPECT_THAT(readFile("marrowfen.log"), MatchesRegex("[0-9a-f]{8}:after\n"));
}

TEST_F(ErrorLogTest, OpenFailureReportsOnStandardErrorAndFallsBack) {
    // A directory in the file's place makes the open fail. Both messages are captured together,
    // since logError falls back to standard error from then on.
    std::filesystem::create_directory("marrowfen.log");
    testing::internal::CaptureStderr();
    EXPECT_EQ(openErrorLog(*server), 0);
    logError(server.get(), "still reported\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->errorLog, nullptr);
    // The open failure itself carries no time prefix.
    EXPECT_THAT(err, StartsWith("Cannot open error log file: "));
    EXPECT_THAT(err, MatchesRegex("Cannot open error log file: [^\n]*\n[0-9a-f]{8}:still reported\n"));
}

TEST_F(ErrorLogTest, LinesFromSeveralThreadsComeOutWhole) {
    ASSERT_EQ(openErrorLog(*server), 1);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // The long filler makes each line over 200 characters, so that pieces of two lines mixed
    // together would break the pattern's run of exactly 200 'x'.
    const std::string filler(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) logError(server.get(), "thread %d %s line %d\n", t, filler.c_str(), i);
        });
    // All writers must be done before the file is read, or the count would come out short.
    for (auto& th : threads) th.join();

    std::istringstream lines(readFile("marrowfen.log"));
    const std::regex whole("[0-9a-f]{8}:thread [0-9] x{200} line [0-9]+");
    int count = 0;
    for (std::string line; std::getline(lines, line); count++) ASSERT_TRUE(std::regex_match(line, whole)) << line;
    // 4 threads with 300 lines each make 1200; a smaller number would mean lost lines even if the
    // rest are whole.
    EXPECT_EQ(count, kThreads * kLines);
}

// The registration thread may be cancelled at any time. A cancellation must
// not stop a line halfway (with the stream locked, or the line lost): it
// takes effect after logError has returned.
TEST_F(ErrorLogTest, PendingCancellationWaitsUntilTheLineIsOut) {
    ASSERT_EQ(openErrorLog(*server), 1);
    pthread_t thread;
    // Without captures the lambda converts to the plain function pointer that pthread_create
    // takes, so the server comes in through the argument.
    auto body = [](void* p) -> void* {
        pthread_cancel(pthread_self());  // pending until a cancellation point
        logError(static_cast<ServerState*>(p), "whole line\n");
        // Here the cancellation may take effect. If it did not, the thread would return null and
        // the comparison with PTHREAD_CANCELED would fail.
        pthread_testcancel();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, server.get()), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_THAT(readFile("marrowfen.log"), MatchesRegex("[0-9a-f]{8}:whole line\n"));
    // Writing from the main thread shows that the stream was left unlocked; had the cancelled
    // thread kept the lock, this call would hang.
    logError(server.get(), "next\n");
    EXPECT_THAT(readFile("marrowfen.log"), MatchesRegex("[0-9a-f]{8}:whole line\n[0-9a-f]{8}:next\n"));
}

}  // namespace

}  // namespace marrowfen
