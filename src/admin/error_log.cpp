#include "admin/error_log.h"

#include <fcntl.h>
#include <pthread.h>

#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "admin/log_files.h"
#include "base/helpers.h"
#include "base/report.h"

namespace marrowfen {

namespace {

thread_local bool mutedHere = false;

}  // namespace

void muteErrorLogOnThisThread(bool muted) { mutedHere = muted; }

void logError(const LogFiles* logs, const char* format, ...) {
    if (mutedHere) return;
    FILE* out = (logs && logs->errorLog) ? logs->errorLog : stderr;
    // Resolver and registration threads log too: hold the stream across the
    // prefix, the message and the flush so that no other line lands inside.
    // The registration thread can be cancelled, and the write is a
    // cancellation point: cancelled there, it would keep the stream locked
    // for good. The cancellation waits until the line is out.
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    flockfile(out);
    fprintf(out, "%08x:", static_cast<unsigned>(time(nullptr)));
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
    funlockfile(out);
    pthread_setcancelstate(cancelState, nullptr);
}

namespace {

// Base code reports unreadable input through this hook (base/report.h).
[[maybe_unused]] const bool kReportsGoToTheLog = (reportProblem = logError, true);

}  // namespace

int openErrorLog(LogFiles& logs) {
    // Emptied at every start, but written in append mode: "-testConfig" and
    // "-shutdown" empty it under a running server, which must then go on at
    // the new end instead of its old offset (the gap would read as NULs).
    int fd = open("marrowfen.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    logs.errorLog = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    if (!logs.errorLog) {
        if (fd >= 0) close(fd);
        fprintf(stderr, "Cannot open error log file: %s\n", errnoText());
        return 0;
    }
    return 1;
}

int reopenErrorLog(LogFiles& logs) {
    if (!logs.errorLog) return 0;
    int fd = open("marrowfen.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        logError(&logs, "Cannot reopen error log file: %s\n", errnoText());
        return 0;
    }
    // Worker threads may be writing to the stream: it stays, and only the
    // file behind its descriptor changes, between two lines.
    flockfile(logs.errorLog);
    fflush(logs.errorLog);
    dup3(fd, fileno(logs.errorLog), O_CLOEXEC);
    funlockfile(logs.errorLog);
    close(fd);
    return 1;
}

void closeErrorLog(LogFiles& logs) {
    if (logs.errorLog) {
        fclose(logs.errorLog);
        logs.errorLog = nullptr;
    }
}

}  // namespace marrowfen
