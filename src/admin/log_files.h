#pragma once
#include <cstdint>
#include <cstdio>

namespace marrowfen {

// The server's log files. The server record starts with them, so the log
// functions take it as it is while knowing nothing else of it.
struct LogFiles {
    const char* accessLogName;
    FILE* errorLog;
    FILE* accessLog;
    int32_t accessLogFlushTime;
    int64_t accessLogHeldSinceMs;  // monotonic time of the oldest line not yet flushed; 0: none
    int64_t accessLogSize;         // bytes in the open access log, counted as written
    // Whole lines not yet written: each flush is one write of whole lines,
    // so processes appending to one file never split each other's lines.
    char* accessLogHeld;
    int32_t accessLogHeldBytes;
    // Another process rotates the file (workers: the master does).
    int32_t accessLogRotatedElsewhere;
    int32_t maxLogFileSize;
    int32_t maxLogRotate;
};

}  // namespace marrowfen
