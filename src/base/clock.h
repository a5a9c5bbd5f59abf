#pragma once
// The one clock that every time limit reads. Tests move it forward instead
// of waiting: a unit test calls Clock::advance; a daemon started with
// MARROWFEN_TEST_CLOCK naming a file takes an offset from that file
// (mapped, so a read stays free of system calls) and the test writes it.
#include <cstdint>

namespace marrowfen {

class Clock {
public:
    // Wall-clock seconds and milliseconds since the epoch.
    static int32_t seconds();
    static int64_t wallMs();
    // Milliseconds that only go forward, for waits and limits.
    static int64_t monotonicMs();

    // Moves both clocks forward by ms in this process (unit tests).
    static void advance(int64_t ms);
    // Back to the real time (unit tests' tear-down).
    static void reset();

    // Reads the offset from the file MARROWFEN_TEST_CLOCK names, when set:
    // eight bytes, the offset in milliseconds in the machine's order. A file
    // that others than its owner (who must be this user) may write is
    // refused, so nobody else can move the daemon's time. Answers whether
    // the file is in use; why not is in *problem when one was named.
    static bool attachFromEnvironment(const char** problem);
    // Whether a test can move this process's time from outside.
    static bool movable();
};

}  // namespace marrowfen
