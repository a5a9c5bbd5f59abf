/*
 * Drives a TimerHeap with arm, cancel and clear and compares it with what the timers themselves
 * say. The Timer objects belong to the test's vector, which keeps its size while the heap refers
 * to them; arming a timer that is already armed moves it.
 */
#include "base/timer_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace marrowfen {

namespace {

// Random arms, moves and cancels against a plain scan of the armed timers:
// the count agrees and the first is always the earliest.
TEST(TimerHeapTest, FirstIsAlwaysTheEarliestThroughArmsMovesAndCancels) {
    // The fixed seed makes a failing step repeat in the next run.
    std::mt19937 random(27);
    std::vector<Timer> timers(200, Timer{});
    TimerHeap heap;
    for (int step = 0; step < 20000; step++) {
        Timer& t = timers[random() % timers.size()];
        if (random() % 3 == 0)
            heap.cancel(t);
        else
            heap.arm(t, static_cast<int64_t>(random() % 1000));  // ties too

        // INT64_MAX is also what nextDeadline answers for an empty heap, so the comparison holds
        // with nothing armed.
        int64_t earliest = INT64_MAX;
        size_t armed = 0;
        for (const Timer& x : timers) {
            if (!TimerHeap::armed(x)) continue;
            armed++;
            earliest = std::min(earliest, x.deadlineMs);
        }
        ASSERT_EQ(heap.size(), armed) << "step " << step;
        ASSERT_EQ(heap.nextDeadline(), earliest) << "step " << step;
        if (armed) {
            ASSERT_EQ(heap.first()->deadlineMs, earliest);
        }
    }
    heap.clear();
    for (const Timer& x : timers) EXPECT_FALSE(TimerHeap::armed(x));
    EXPECT_EQ(heap.first(), nullptr);
    EXPECT_EQ(heap.nextDeadline(), INT64_MAX);
}

TEST(TimerHeapTest, TakingTheFirstInTurnGivesTheDeadlinesInOrder) {
    std::vector<Timer> timers(50, Timer{});
    TimerHeap heap;
    // 37 and 50 share no factor, so the deadlines are 0 to 49, each once, in scrambled order.
    for (size_t i = 0; i < timers.size(); i++) heap.arm(timers[i], static_cast<int64_t>((i * 37) % 50));
    heap.arm(timers[3], -5);  // moved to the front
    heap.cancel(timers[4]);   // gone: 4 * 37 % 50 = 48 never comes
    std::vector<int64_t> order;
    while (Timer* t = heap.first()) {
        order.push_back(t->deadlineMs);
        // Cancelling brings up the next first; without it the loop would not end.
        heap.cancel(*t);
    }
    ASSERT_EQ(order.size(), timers.size() - 1);
    EXPECT_EQ(order.front(), -5);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::count(order.begin(), order.end(), 48), 0);
}

}  // namespace

}  // namespace marrowfen
