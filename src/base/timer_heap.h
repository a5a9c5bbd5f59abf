#pragma once
// Deadlines in a binary min-heap: arming, moving and cancelling a timer is
// O(log n), finding the next one O(1). A timer lives inside its owner; the
// heap only points at it, so arming allocates nothing once the heap has
// grown to the most timers armed at once.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowfen {

using TimerFired = void (*)(void* arg);

struct Timer {
    int64_t deadlineMs;  // on Clock::wallMs()
    uint32_t slot;       // place in the heap plus one; 0 while not armed
    TimerFired fired;
    void* arg;
};

class TimerHeap {
public:
    // Arms t, or moves it when it is armed already.
    void arm(Timer& t, int64_t deadlineMs);
    void cancel(Timer& t);
    static bool armed(const Timer& t) { return t.slot != 0; }
    // The earliest timer, or null when none is armed.
    Timer* first() const { return heap_.empty() ? nullptr : heap_.front(); }
    // The earliest deadline; INT64_MAX when none is armed.
    int64_t nextDeadline() const { return heap_.empty() ? INT64_MAX : heap_.front()->deadlineMs; }
    size_t size() const { return heap_.size(); }
    void clear();

private:
    std::vector<Timer*> heap_;
    void place(size_t i, Timer* t);
    void up(size_t i);
    void down(size_t i);
};

}  // namespace marrowfen
