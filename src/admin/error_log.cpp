#include "admin/error_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "base/helpers.h"
#include "base/report.h"
#include "core/server_state.h"

namespace {

// Rotated names are formed in buffers of this size, so a name is cut at
// 4094 characters.
constexpr int kLogNameSize = 4095;

bool fileExists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
}

}  // namespace

void logError(ServerState* server, const char* format, ...) {
    FILE* out = (server && server->errorLog) ? server->errorLog : stderr;
    // Resolver and registration threads log too: hold the stream across the
    // prefix, the message and the flush so that no other line lands inside.
    // The registration thread can be cancelled, and the write is a
    // cancellation point: cancelled there, it would keep the stream locked
    // for good. The cancellation waits until the line is out.
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    flockfile(out);
    fprintf(out, "%08x:", (unsigned)time(nullptr));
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

int openErrorLog(ServerState& server) {
    // Emptied at every start, but written in append mode: "-testConfig" and
    // "-shutdown" empty it under a running server, which must then go on at
    // the new end instead of its old offset (the gap would read as NULs).
    int fd = open("marrowfen.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    server.errorLog = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    if (!server.errorLog) {
        if (fd >= 0) close(fd);
        fprintf(stderr, "Cannot open error log file: %s\n", errnoText());
        return 0;
    }
    return 1;
}

void closeErrorLog(ServerState& server) {
    if (server.errorLog) {
        fclose(server.errorLog);
        server.errorLog = nullptr;
    }
}

int openAccessLog(ServerState& server) {
    const char* name = server.accessLogName ? server.accessLogName : "";
    server.accessLog = fopen(name, "abe");
    if (!server.accessLog) {
        logError(&server, "Cannot open log file: %s,%s\n", name, errnoText());
        return 0;
    }
    // Lines gather in a buffer of their own, flushed at most every 2 s;
    // the size is counted as they are written instead of asked per line.
    setvbuf(server.accessLog, nullptr, _IOFBF, 1 << 16);
    struct stat st;
    server.accessLogSize = fstat(fileno(server.accessLog), &st) == 0 ? st.st_size : 0;
    return 1;
}

void closeAccessLog(ServerState& server) {
    if (server.accessLog) {
        fflush(server.accessLog);
        fclose(server.accessLog);
        server.accessLog = nullptr;
    }
}

int rotateAccessLog(ServerState& server) {
    const char* path = server.accessLogName ? server.accessLogName : "";
    char newer[kLogNameSize];
    char older[kLogNameSize];
    closeAccessLog(server);
    for (int i = server.maxLogRotate; i >= 1; i--) {
        snprintf(older, sizeof older, "%s.%i", path, i);
        if (i == server.maxLogRotate && fileExists(older) && unlink(older) != 0)
            logError(&server, "Could not remove logfile: %s,%s\n", older, errnoText());
        snprintf(newer, sizeof newer, "%s.%i", path, i - 1);
        if (fileExists(newer) && rename(newer, older) != 0)
            logError(&server, "Could not rename logfile: %s->%s,%s\n", newer, older, errnoText());
    }
    snprintf(newer, sizeof newer, "%s.0", path);
    if (rename(path, newer) != 0) {
        // The log stays closed: no further lines until the next start.
        logError(&server, "Could not rename logfile: %s->%s,%s\n", path, newer, errnoText());
        return 0;
    }
    openAccessLog(server);
    return 1;
}
