#include "base/clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <ctime>

namespace marrowfen {

namespace {

std::atomic<int64_t> localOffsetMs{0};
// The mapped offset of a test daemon; null in every other process.
const int64_t* fileOffset = nullptr;

int64_t offsetMs() {
    int64_t ms = localOffsetMs.load(std::memory_order_relaxed);
    if (fileOffset) ms += __atomic_load_n(fileOffset, __ATOMIC_RELAXED);
    return ms;
}

int64_t readMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int32_t Clock::seconds() { return static_cast<int32_t>(wallMs() / 1000); }

int64_t Clock::wallMs() { return readMs(CLOCK_REALTIME) + offsetMs(); }

int64_t Clock::monotonicMs() { return readMs(CLOCK_MONOTONIC) + offsetMs(); }

void Clock::advance(int64_t ms) { localOffsetMs.fetch_add(ms, std::memory_order_relaxed); }

void Clock::reset() { localOffsetMs.store(0, std::memory_order_relaxed); }

bool Clock::attachFromEnvironment(const char** problem) {
    *problem = nullptr;
    const char* path = getenv("MARROWFEN_TEST_CLOCK");
    if (!path || !*path || fileOffset) return fileOffset != nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *problem = "cannot be opened";
    } else if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(int64_t))) {
        *problem = "is not a file of eight bytes";
    } else if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *problem = "may be written by others";
    } else {
        void* map = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED)
            *problem = "cannot be mapped";
        else
            fileOffset = static_cast<const int64_t*>(map);
    }
    if (fd >= 0) close(fd);
    return fileOffset != nullptr;
}

bool Clock::movable() { return fileOffset != nullptr; }

}  // namespace marrowfen
