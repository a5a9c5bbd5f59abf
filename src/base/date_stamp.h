#pragma once

// A date stamp: 15 decimal characters (weekday digit, then YYYYMMDDhhmmss)
// NUL-terminated in a 16-byte field. An empty stamp (first byte NUL) means
// no usable date.
constexpr int kDateStampSize = 16;
using DateStamp = char[kDateStampSize];

struct ServerState;

void makeDateStamp(char* out, long seconds);
int formatHttpDate(char* out, int size, const char* stamp);
int parseHttpDate(ServerState* server, char* out, const char* value);
int weekdayFromName(ServerState* server, const char* text);
int monthFromName(ServerState* server, const char* text);
int compareDateStamps(const char* a, const char* b);
void parseClockTime(const char* text, int* hour, int* minute, int* second);
