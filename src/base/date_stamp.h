#pragma once

namespace marrowfen {

// A date stamp: 15 decimal characters (weekday digit, then YYYYMMDDhhmmss)
// NUL-terminated in a 16-byte field. An empty stamp (first byte NUL) means
// no usable date.
constexpr int kDateStampSize = 16;
using DateStamp = char[kDateStampSize];

struct LogFiles;

void makeDateStamp(char* out, long seconds);
// Writes "Sun, 06 Nov 1994 08:49:37 GMT", cut to size like snprintf, and
// answers the full length. A stamp that is not 15 digits with a weekday 0-6
// and a month 01-12 gives the empty text and 0.
int formatHttpDate(char* out, int size, const char* stamp);
// 1 with the stamp (empty for "-1", "0" and "now"), or 0 with the empty
// stamp after logging why.
int parseHttpDate(const LogFiles* logs, char* out, const char* value);
int weekdayFromName(const LogFiles* logs, const char* text);
int monthFromName(const LogFiles* logs, const char* text);
int compareDateStamps(const char* a, const char* b);
void parseClockTime(const char* text, int* hour, int* minute, int* second);

}  // namespace marrowfen
