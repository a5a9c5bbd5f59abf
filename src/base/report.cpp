/*
 * Writes printf-style messages to standard error behind the current time in hex.
 */
#include "base/report.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace marrowfen {

namespace {

void toStandardError(const LogFiles*, const char* format, ...) {
    fprintf(stderr, "%08x:", static_cast<unsigned>(time(nullptr)));
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace

// A constant initializer: the pointer is set before dynamic initializers run, so it cannot undo a
// replacement.
ProblemReporter reportProblem = toStandardError;

}  // namespace marrowfen
