#pragma once

namespace marrowfen {

// How base code reports unreadable input without depending on the logs
// above it: the error log (admin/error_log.cpp) installs logError here
// before main. Until then, and in a program without it, messages go to
// standard error in the error log's form.
struct LogFiles;

typedef void (*ProblemReporter)(const LogFiles* logs, const char* format, ...) __attribute__((format(printf, 2, 3)));
extern ProblemReporter reportProblem;

}  // namespace marrowfen
