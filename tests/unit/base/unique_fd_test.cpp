#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace marrowfen {

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int openNull() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// The fault that matters: a number closed twice. Once the first close has
// freed it, the next open takes the same number, and a second close would
// end that one.
TEST(UniqueFdTest, ANumberClosedOnceIsNotClosedAgainWhenReused) {
    int number;
    {
        UniqueFd first(openNull());
        number = first.get();
        UniqueFd taker(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(taker.reset(), 0);
        EXPECT_FALSE(isOpen(number));
        int reused = openNull();
        ASSERT_EQ(reused, number);  // the lowest free number
        // first (moved from) and taker (reset) go out of scope here.
    }
    EXPECT_TRUE(isOpen(number));
    close(number);
}

// Every way of handing over or replacing: who closes what, and when.
TEST(UniqueFdTest, HandingOverAndReplacingCloseExactlyTheOldOne) {
    struct Case {
        const char* name;
        void (*act)(UniqueFd& a, UniqueFd& b);
        bool aOpen;  // a's original descriptor open afterwards
        bool bOpen;  // b's original descriptor open afterwards
    };
    const Case cases[] = {
        {"move-assign closes the target's own", [](UniqueFd& a, UniqueFd& b) { b = std::move(a); }, true, false},
        {"move-construct takes it over", [](UniqueFd& a, UniqueFd&) { UniqueFd c(std::move(a)); }, false, true},
        {"reset to another closes the old", [](UniqueFd& a, UniqueFd& b) { a.reset(b.release()); }, false, true},
        {"reset to itself keeps it", [](UniqueFd& a, UniqueFd&) { a.reset(a.get()); }, true, true},
        {"self move keeps it", [](UniqueFd& a, UniqueFd&) { a = std::move(*&a); }, true, true},
        {"release hands it to the caller", [](UniqueFd& a, UniqueFd&) { (void)a.release(); }, true, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        int aFd = openNull();
        int bFd = openNull();
        {
            UniqueFd a(aFd);
            UniqueFd b(bFd);
            t.act(a, b);
            EXPECT_EQ(isOpen(aFd), t.aOpen);
            EXPECT_EQ(isOpen(bFd), t.bOpen);
            // What is still held closes with its holder; what was handed
            // out does not.
            (void)a.release();
            (void)b.release();
        }
        for (int fd : {aFd, bFd})
            if (isOpen(fd)) close(fd);
    }
}

TEST(UniqueFdTest, ClosesWithItsOwnerAndNeverWithoutOne) {
    int fd = openNull();
    { UniqueFd owner(fd); }
    EXPECT_FALSE(isOpen(fd));

    UniqueFd none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.reset(), 0);
    EXPECT_EQ(none.release(), -1);
}

// A failing close is reported to whoever resets, as close itself would.
TEST(UniqueFdTest, ResetAnswersTheCloseFailure) {
    int fd = openNull();
    close(fd);  // closed behind the owner's back
    UniqueFd stale(fd);
    EXPECT_EQ(stale.reset(), -1);
    EXPECT_EQ(stale.get(), -1);
}

}  // namespace

}  // namespace marrowfen
