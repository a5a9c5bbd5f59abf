#pragma once

namespace marrowfen {

struct LogFiles;

// One error-log line: "%08x:" with the current time, then the message as
// formatted (it carries its own line end). Null logs (or no error log):
// standard error. Callers pass the server record.
void logError(const LogFiles* logs, const char* format, ...) __attribute__((format(printf, 2, 3)));
int openErrorLog(LogFiles& logs);
// The open error log goes on in "marrowfen.log" as it is now (a new file
// after a rotation moved the old one away); 0 when there was none or it
// cannot be opened.
int reopenErrorLog(LogFiles& logs);
void closeErrorLog(LogFiles& logs);
// While muted, logError on the calling thread writes nothing (other
// threads' lines go on).
void muteErrorLogOnThisThread(bool muted);

}  // namespace marrowfen
