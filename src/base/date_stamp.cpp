#include "base/date_stamp.h"

#include <strings.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/number_parse.h"
#include "base/report.h"

namespace marrowfen {

namespace {

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayWords[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Leading decimal digits, 0 without any. Header values are outside input,
// so the value is held at a ceiling that is out of every accepted range.
int leadingNumber(const char* p) { return static_cast<int>(readDecimal(p, 999999999).value); }

bool isAlnum(char c) { return isalnum(static_cast<unsigned char>(c)); }

const char* skipWord(const char* p) {
    while (isAlnum(*p)) p++;
    return p;
}

const char* skipSeparators(const char* p) {
    while (*p && !isAlnum(*p)) p++;
    return p;
}

bool isClockToken(const char* p) { return p[0] && p[1] && p[2] == ':'; }

// Token four or five: a time of day ("hh:mm:ss") or a year. A missing token
// or a word (the zone of "Sun, 06 Nov 1994 GMT") is neither, so a date
// without a time of day keeps its year.
const char* takeTimeOrYear(const char* p, int* year, int* hour, int* minute, int* second) {
    if (isClockToken(p))
        parseClockTime(p, hour, minute, second);
    else if (isdigit(static_cast<unsigned char>(*p)))
        *year = leadingNumber(p);
    while (isAlnum(*p) || *p == ':') p++;
    return skipSeparators(p);
}

int digitsAt(const char* stamp, int from, int count) {
    return static_cast<int>(readDecimal(stamp + from, 9999, stamp + from + count).value);
}

// Fields outside the stamp's ranges (a clock past the year 9999) would not
// fit its 15 characters; such a moment has no usable stamp.
void writeStamp(char* out, int weekday, int year, int month, int day, int hour, int minute, int second) {
    const int twoDigits[] = {month, day, hour, minute, second};
    bool plain = weekday >= 0 && weekday <= 9 && year >= 1000 && year <= 9999;
    for (int v : twoDigits) plain = plain && v >= 0 && v <= 99;
    if (plain) {
        // Every field at its printed width: written by hand, as printf would.
        char* p = out;
        *p++ = static_cast<char>('0' + weekday);
        for (int d = 1000; d > 0; d /= 10) *p++ = static_cast<char>('0' + year / d % 10);
        for (int v : twoDigits) {
            *p++ = static_cast<char>('0' + v / 10);
            *p++ = static_cast<char>('0' + v % 10);
        }
        *p = 0;
        return;
    }
    char text[80];
    int n =
        snprintf(text, sizeof text, "%01i%04i%02i%02i%02i%02i%02i", weekday, year, month, day, hour, minute, second);
    if (n != kDateStampSize - 1) {
        out[0] = 0;
        return;
    }
    memcpy(out, text, kDateStampSize);
}

}  // namespace

void makeDateStamp(char* out, long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm fields;
    if (!gmtime_r(&t, &fields)) {
        out[0] = 0;
        return;
    }
    writeStamp(out, fields.tm_wday, fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
               fields.tm_min, fields.tm_sec);
}

// A stamp read from a damaged cache header may hold anything; only a stamp of
// 15 digits with a real weekday and month is written out, anything else gives
// the empty text rather than a read outside the name tables.
int formatHttpDate(char* out, int size, const char* stamp) {
    bool wellFormed = strnlen(stamp, kDateStampSize) == kDateStampSize - 1;
    for (int i = 0; wellFormed && i < kDateStampSize - 1; i++) {
        wellFormed = isdigit(static_cast<unsigned char>(stamp[i]));
    }
    int weekday = wellFormed ? digitsAt(stamp, 0, 1) : -1;
    int month = wellFormed ? digitsAt(stamp, 5, 2) : 0;
    if (weekday < 0 || weekday > 6 || month < 1 || month > 12) {
        if (size > 0) out[0] = 0;
        return 0;
    }
    return snprintf(out, size > 0 ? static_cast<size_t>(size) : 0, "%s, %02i %s %04i %02i:%02i:%02i GMT",
                    kDayNames[weekday], digitsAt(stamp, 7, 2), kMonthNames[month - 1], digitsAt(stamp, 1, 4),
                    digitsAt(stamp, 9, 2), digitsAt(stamp, 11, 2), digitsAt(stamp, 13, 2));
}

int weekdayFromName(const LogFiles* logs, const char* text) {
    for (int i = 0; i < 7; i++) {
        if (strncasecmp(text, kDayWords[i], 3) == 0) return i;
    }
    reportProblem(logs, "Unknown day of week: %s\n", text);
    return -1;
}

int monthFromName(const LogFiles* logs, const char* text) {
    auto lower = [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); };
    char first = lower(text[0]);
    char second = first ? lower(text[1]) : 0;
    char third = second ? lower(text[2]) : 0;
    switch (first) {
    case 'a':
        return second == 'p' ? 4 : 8;
    case 'd':
        return 12;
    case 'f':
        return 2;
    case 'j':
        return second == 'a' ? 1 : (third == 'n' ? 6 : 7);
    case 'm':
        return third == 'r' ? 3 : 5;
    case 'n':
        return 11;
    case 'o':
        return 10;
    case 's':
        return 9;
    default:
        break;
    }
    reportProblem(logs, "unknown month: %s\n", text);
    return 0;
}

int compareDateStamps(const char* a, const char* b) { return strcmp(a + 1, b + 1); }

void parseClockTime(const char* text, int* hour, int* minute, int* second) {
    size_t length = strnlen(text, 7);
    *hour = leadingNumber(text);
    *minute = length > 3 ? leadingNumber(text + 3) : 0;
    *second = length > 6 ? leadingNumber(text + 6) : 0;
}

int parseHttpDate(const LogFiles* logs, char* out, const char* value) {
    out[0] = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const char* p = value;
    while (isspace(static_cast<unsigned char>(*p))) p++;

    // "-1", "0" and "now" mean the object has already expired.
    if (strncmp(p, "-1", 2) == 0 || strncmp(p, "now", 3) == 0) return 1;
    if (p[0] == '0') {
        const char* rest = p + 1;
        while (isspace(static_cast<unsigned char>(*rest))) rest++;
        if (!*rest) return 1;
    }

    int weekday = weekdayFromName(logs, p);
    if (weekday < 0) return 0;
    p = skipSeparators(skipWord(p));

    // The day may come before or after the month name.
    for (int token = 0; token < 2; token++) {
        if (isdigit(static_cast<unsigned char>(*p)))
            day = leadingNumber(p);
        else
            month = monthFromName(logs, p);
        p = skipSeparators(skipWord(p));
    }
    p = takeTimeOrYear(p, &year, &hour, &minute, &second);
    takeTimeOrYear(p, &year, &hour, &minute, &second);

    if (year < 100) year += year <= 50 ? 2000 : 1900;
    const struct {
        int value, low, high;
        const char* message;
    } checks[] = {
        {year, 1900, 9999, "bad year: %i\n"}, {month, 1, 12, "bad month: %i\n"},   {day, 1, 31, "bad day: %i\n"},
        {hour, 0, 23, "bad hour: %i\n"},      {minute, 0, 60, "bad minute: %i\n"}, {second, 0, 60, "bad second: %i\n"},
    };
    for (const auto& check : checks) {
        if (check.value < check.low || check.value > check.high) {
            reportProblem(logs, check.message, check.value);
            return 0;
        }
    }
    writeStamp(out, weekday, year, month, day, hour, minute, second);
    return 1;
}

}  // namespace marrowfen
