/*
 * Keeps armed timers in an array-based min-heap ordered by deadline. Each move goes through place,
 * which keeps a timer's slot in step with its index, so arm and cancel find it without searching.
 */
#include "base/timer_heap.h"

namespace marrowfen {

void TimerHeap::place(size_t i, Timer* t) {
    heap_[i] = t;
    t->slot = static_cast<uint32_t>(i + 1);
}

// Moves the timer at i towards the root while its parent is later. The parent of index 4 is 1,
// whose children are 3 and 4.
void TimerHeap::up(size_t i) {
    Timer* t = heap_[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (heap_[parent]->deadlineMs <= t->deadlineMs) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, t);
}

void TimerHeap::down(size_t i) {
    Timer* t = heap_[i];
    size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        // The earlier child must rise, or it would end up below a later one.
        if (child + 1 < n && heap_[child + 1]->deadlineMs < heap_[child]->deadlineMs) child++;
        if (t->deadlineMs <= heap_[child]->deadlineMs) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, t);
}

void TimerHeap::arm(Timer& t, int64_t deadlineMs) {
    if (!armed(t)) {
        t.deadlineMs = deadlineMs;
        heap_.push_back(&t);
        up(heap_.size() - 1);
        return;
    }
    int64_t before = t.deadlineMs;
    t.deadlineMs = deadlineMs;
    if (deadlineMs < before)
        up(t.slot - 1);
    else if (deadlineMs > before)
        down(t.slot - 1);
}

void TimerHeap::cancel(Timer& t) {
    if (!armed(t)) return;
    size_t i = t.slot - 1;
    t.slot = 0;
    Timer* last = heap_.back();
    heap_.pop_back();
    // The timer was in the last place, so no hole is left to fill.
    if (last == &t) return;
    place(i, last);
    // The one moved into the hole may belong above it or below it.
    up(i);
    down(last->slot - 1);
}

void TimerHeap::clear() {
    for (Timer* t : heap_) t->slot = 0;
    heap_.clear();
}

}  // namespace marrowfen
