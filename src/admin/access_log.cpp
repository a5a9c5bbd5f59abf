#include "admin/access_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

bool fileExists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
}

}  // namespace

void appendToAccessLog(LogFiles& logs, const std::string& line, int32_t now) {
    fwrite(line.data(), 1, line.size(), logs.accessLog);
    logs.accessLogSize += static_cast<int64_t>(line.size());
    if (logs.accessLogSize > logs.maxLogFileSize) rotateAccessLog(logs);
    if (!logs.accessLogHeldSinceMs) logs.accessLogHeldSinceMs = monotonicMs();
    // The first line of a quiet stretch goes out at once.
    if (now > logs.accessLogFlushTime) {
        flushAccessLog(logs);
        logs.accessLogFlushTime = now + 1;
    }
}

void flushAccessLog(LogFiles& logs) {
    if (logs.accessLog) fflush(logs.accessLog);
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
    // Lines gather in a buffer of their own, flushed at most every 2 s;
    // the size is counted as they are written instead of asked per line.
    setvbuf(logs.accessLog, nullptr, _IOFBF, 1 << 16);
    struct stat st;
    logs.accessLogSize = fstat(fileno(logs.accessLog), &st) == 0 ? st.st_size : 0;
    return 1;
}

void closeAccessLog(LogFiles& logs) {
    if (logs.accessLog) {
        fflush(logs.accessLog);
        fclose(logs.accessLog);
        logs.accessLog = nullptr;
    }
}

int rotateAccessLog(LogFiles& logs) {
    const char* path = logs.accessLogName ? logs.accessLogName : "";
    char newer[kLogNameSize];
    char older[kLogNameSize];
    closeAccessLog(logs);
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
    openAccessLog(logs);
    return 1;
}

}  // namespace marrowfen
