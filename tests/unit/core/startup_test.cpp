/*
 * Exercises the start and end of a server's life, along with two small helpers. Creating the
 * record moves the process into the cache directory and fills in defaults, so the tests that
 * create one first enter a temporary working directory. Releasing it is checked through effects
 * seen from outside: descriptors handed to its connections must be closed afterwards. The helper
 * tests need no server record.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "access/access_rule.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/string_table.h"
#include "records/connection.h"
#include "records/server_state.h"
#include "unit/support/temp_work_dir.h"

namespace marrowfen {

namespace {

TEST(CreateServerState, DefaultsAndTheCacheDirectory) {
    unit_support::ScopedWorkDir workDir{"core"};
    ASSERT_EQ(mkdir("cache", 0700), 0);
    char programDir[4096];
    ASSERT_NE(getcwd(programDir, sizeof programDir), nullptr);
    // Taken before the call, so a start time set during it cannot be smaller.
    int32_t before = static_cast<int32_t>(time(nullptr));

    ServerState* s = createServerState();

    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), std::string(programDir) + "/cache");
    // The directory from before the move is kept in the record, since the working directory no
    // longer tells it.
    EXPECT_STREQ(s->programDir, programDir);
    EXPECT_EQ(access("marrowfen.log", F_OK), 0);  // opened in the cache directory
    EXPECT_EQ(s->port, 8080);
    EXPECT_EQ(s->timeOutSeconds, 60);
    EXPECT_EQ(s->dataTimeOutSeconds, 300);
    EXPECT_EQ(s->idleTimeOutSeconds, 120);
    EXPECT_EQ(s->maxCacheMegs, 500);
    EXPECT_EQ(s->maxLogFileSize, 5000000);
    EXPECT_EQ(s->maxLogRotate, 5);
    EXPECT_EQ(s->listenFd, -1);
    EXPECT_EQ(s->peerListenFd, -1);
    EXPECT_EQ(s->localhostAddr, ipv4Address(htonl(INADDR_LOOPBACK)));
    EXPECT_GE(s->stats().statsTotal.startTime, before);
    EXPECT_EQ(s->cleaner.server, s);
    EXPECT_EQ(s->connections, nullptr);
    releaseServerState(s);
}

TEST(ReleaseServerState, FreesWhatTheRecordStillOwns) {
    // Run under the sanitizer build, a leak here fails the test program.
    unit_support::ScopedWorkDir workDir{"core"};
    ServerState* s = createServerState();
    // From here on the record is given things to own: heap strings, a table entry, a rule and two
    // connections. The test frees none of them itself.
    s->pidFile = mustStrdup("marrowfen.pid");
    s->ourUrl = mustStrdup("http://front.example/");
    tableInsert(&s->dnsCache, "example.test", "127.0.0.2");
    AccessRule* rule = addRule(*s);
    rule->argument = mustStrdup("");
    Connection* c = newConnection(*s, nullptr);
    Connection* up = newConnection(*s, c);
    up->url = mustStrdup("http://example.test/");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Each connection gets one pipe end. After the release, fcntl returning -1 shows that the
    // descriptor is closed.
    c->fd = fds[0];
    up->fd = fds[1];

    releaseServerState(s);

    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(CopyBounded, StopsOneShortOfTheSize) {
    struct Case {
        const char* source;
        size_t size;
        const char* expected;
    };
    // The size includes the terminator: size 4 turns "abcdef" into "abc", "abc" fits exactly, and
    // size 1 leaves room for the terminator alone.
    for (const Case& tc : {Case{"abcdef", 4, "abc"}, Case{"ab", 4, "ab"}, Case{"abc", 4, "abc"}, Case{"abc", 1, ""}}) {
        char dest[8];
        // The filler holds no zero byte, so the terminator that ends the compared string has to
        // come from copyBounded.
        memset(dest, 'x', sizeof dest);
        EXPECT_EQ(copyBounded(dest, tc.source, tc.size), dest);
        EXPECT_STREQ(dest, tc.expected) << tc.source << " " << tc.size;
    }
}

TEST(SetNonBlocking, SetsAndClearsTheFlag) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A new pipe starts out blocking, so the flag seen next was set by this call.
    setNonBlocking(fds[0], 1);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    setNonBlocking(fds[0], 0);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

}  // namespace marrowfen
