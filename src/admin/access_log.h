#pragma once
#include <cstdint>
#include <string>

namespace marrowfen {

struct LogFiles;

// Appends one line (with its line end) to the open access log, moves the
// logs on when it passed maxLogFileSize, and flushes when the last flush is
// more than 2 s before now (seconds).
void appendToAccessLog(LogFiles& logs, const std::string& line, int32_t now);

// The access-log file "accessLogName", opened for appending with a buffer
// of its own; 0 after logging why it cannot be opened.
int openAccessLog(LogFiles& logs);
// Flushes and closes it.
void closeAccessLog(LogFiles& logs);
// Moves the numbered files up one (dropping the last), the log to ".0",
// and opens a new one; 0 when the log cannot be moved (it stays closed).
int rotateAccessLog(LogFiles& logs);
// The renames of a rotation alone, for a process that has no log open (the
// master of workers, which then has them reopen theirs); 0 when the log
// itself cannot be moved.
int moveAccessLogs(LogFiles& logs);

// Flushes the open access log; the event loop calls it when a wait times out
// with nothing to do, and when a held line is due.
void flushAccessLog(LogFiles& logs);
// Milliseconds until the oldest line still in the buffer is due on disk
// (0: now), -1 when none is held. Lines reach the file within about half a
// second of their exchange's end.
int64_t accessLogFlushDueMs(const LogFiles& logs);

}  // namespace marrowfen
