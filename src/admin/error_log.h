#pragma once

namespace marrowfen {

struct LogFiles;

// One error-log line: "%08x:" with the current time, then the message as
// formatted (it carries its own line end). Null logs (or no error log):
// standard error. Callers pass the server record.
void logError(const LogFiles* logs, const char* format, ...) __attribute__((format(printf, 2, 3)));
int openErrorLog(LogFiles& logs);
void closeErrorLog(LogFiles& logs);

}  // namespace marrowfen
