#include "admin/access_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/error_log.h"
#include "admin/log_files.h"
#include "base/clock.h"
#include "base/helpers.h"

namespace marrowfen {

namespace {

// Rotated names are formed in buffers of this size, so a name is cut at
// 4094 characters.
constexpr int kLogNameSize = 4095;
// A line waits in the buffer at most this long (the loop flushes it).
constexpr int64_t kFlushDelayMs = 500;

int64_t monotonicMs() { return Clock::monotonicMs(); }

// Lines gather here; a line longer than the buffer still goes out whole.
constexpr int32_t kHeldSize = 1 << 16;

// One write while the kernel takes it all, as it does for a local file; a
// short write (a full disk) goes on with the rest.
void writeWhole(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

bool fileExists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
}

}  // namespace

void appendToAccessLog(LogFiles& logs, const std::string& line, int32_t now) {
    int64_t size = static_cast<int64_t>(line.size());
    if (logs.accessLogHeldBytes + size > kHeldSize) flushAccessLog(logs);
    if (size > kHeldSize || !logs.accessLogHeld) {
        writeWhole(fileno(logs.accessLog), line.data(), line.size());
    } else {
        memcpy(logs.accessLogHeld + logs.accessLogHeldBytes, line.data(), line.size());
        logs.accessLogHeldBytes += static_cast<int32_t>(size);
    }
    logs.accessLogSize += size;
    if (logs.accessLogSize > logs.maxLogFileSize && !logs.accessLogRotatedElsewhere) rotateAccessLog(logs);
    if (!logs.accessLogHeldSinceMs) logs.accessLogHeldSinceMs = monotonicMs();
    // The first line of a quiet stretch goes out at once.
    if (now > logs.accessLogFlushTime) {
        flushAccessLog(logs);
        logs.accessLogFlushTime = now + 1;
    }
}

void flushAccessLog(LogFiles& logs) {
    if (logs.accessLog && logs.accessLogHeldBytes > 0)
        writeWhole(fileno(logs.accessLog), logs.accessLogHeld, static_cast<size_t>(logs.accessLogHeldBytes));
    logs.accessLogHeldBytes = 0;
    logs.accessLogHeldSinceMs = 0;
}

int64_t accessLogFlushDueMs(const LogFiles& logs) {
    if (!logs.accessLogHeldSinceMs) return -1;
    return std::max<int64_t>(0, logs.accessLogHeldSinceMs + kFlushDelayMs - monotonicMs());
}

int openAccessLog(LogFiles& logs) {
    const char* name = logs.accessLogName ? logs.accessLogName : "";
    logs.accessLog = fopen(name, "abe");
    if (!logs.accessLog) {
        logError(&logs, "Cannot open log file: %s,%s\n", name, errnoText());
        return 0;
    }
    // Lines gather in a buffer of our own (stdio would cut a line at its
    // buffer's end), flushed at most every 2 s; the size is counted as they
    // are written instead of asked per line.
    setvbuf(logs.accessLog, nullptr, _IONBF, 0);
    if (!logs.accessLogHeld) logs.accessLogHeld = static_cast<char*>(malloc(kHeldSize));
    logs.accessLogHeldBytes = 0;
    struct stat st;
    logs.accessLogSize = fstat(fileno(logs.accessLog), &st) == 0 ? st.st_size : 0;
    return 1;
}

void closeAccessLog(LogFiles& logs) {
    if (logs.accessLog) {
        flushAccessLog(logs);
        fclose(logs.accessLog);
        logs.accessLog = nullptr;
    }
    free(logs.accessLogHeld);
    logs.accessLogHeld = nullptr;
    logs.accessLogHeldBytes = 0;
}

int rotateAccessLog(LogFiles& logs) {
    closeAccessLog(logs);
    if (!moveAccessLogs(logs)) return 0;
    openAccessLog(logs);
    return 1;
}

int moveAccessLogs(LogFiles& logs) {
    const char* path = logs.accessLogName ? logs.accessLogName : "";
    char newer[kLogNameSize];
    char older[kLogNameSize];
    for (int i = logs.maxLogRotate; i >= 1; i--) {
        snprintf(older, sizeof older, "%s.%i", path, i);
        if (i == logs.maxLogRotate && fileExists(older) && unlink(older) != 0)
            logError(&logs, "Could not remove logfile: %s,%s\n", older, errnoText());
        snprintf(newer, sizeof newer, "%s.%i", path, i - 1);
        if (fileExists(newer) && rename(newer, older) != 0)
            logError(&logs, "Could not rename logfile: %s->%s,%s\n", newer, older, errnoText());
    }
    snprintf(newer, sizeof newer, "%s.0", path);
    if (rename(path, newer) != 0) {
        // The log stays closed: no further lines until the next start.
        logError(&logs, "Could not rename logfile: %s->%s,%s\n", path, newer, errnoText());
        return 0;
    }
    return 1;
}

}  // namespace marrowfen
