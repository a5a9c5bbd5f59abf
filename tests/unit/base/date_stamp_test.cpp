/*
 * Checks the conversions between HTTP date text, clock seconds and a 15-character stamp: one
 * weekday digit with Sunday as 0, four digits of year, then two each for month, day, hour, minute
 * and second. Parsing answers through both a return value and the stamp, so the cases check the
 * two together, and rejected values are checked by the line they log as well. Formatting turns a
 * stamp back into text, and comparing skips the weekday digit.
 */
#include "base/date_stamp.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen {

namespace {

// The stamp begins as 'x' so that an empty result proves the parser wrote the terminator itself.
// The parser's return value goes out through the pointer.
std::string parsed(const char* value, int* result) {
    DateStamp stamp;
    stamp[0] = 'x';
    *result = parseHttpDate(nullptr, stamp, value);
    return stamp;
}

// Error-log lines start with "%08x:"; the time is not what is tested.
std::string withoutTimePrefix(const std::string& log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // The newline stays with its line, so the result can be compared with complete log text. A
        // last line without one runs to the end of the log.
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(pos, end - pos);
        EXPECT_GE(line.size(), 9u);
        EXPECT_EQ(line[8], ':');
        // A line shorter than the nine prefix characters is kept whole, because substr(9) would
        // throw and hide the failed expectations above.
        out += line.size() >= 9 ? line.substr(9) : line;
        pos = end;
    }
    return out;
}

TEST(ParseHttpDateTest, AcceptedForms) {
    // The weekday digit comes from the name and is not checked against the date. Two-digit years
    // turn at 50: 50 gives 2050 and 51 gives 1951. A zone such as +0200 shifts nothing, a missing
    // time reads as zeros, and 31 Feb passes because the day is not held against its month. Minute
    // and second may both be 60.
    const struct {
        const char* value;
        const char* stamp;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "019941106084937"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", "019941106084937"},
        {"Sun Nov  6 08:49:37 1994", "019941106084937"},
        {" \t Sun, 06 Nov 1994 08:49:37 GMT", "019941106084937"},
        {"sun, 06 nov 1994 08:49:37 gmt", "019941106084937"},
        {"Mon, 06 Nov 1994 08:49:37 GMT", "119941106084937"},  // weekday as written
        {"Tue, 09 Jan 2024 10:00:00 GMT", "220240109100000"},
        {"Thu, 01 Jun 2023 00:00:00 GMT", "420230601000000"},
        {"Sat, 01 July 2023 00:00:00 GMT", "620230701000000"},
        {"Fri, 07-September-01 12:00:00 +0200", "520010907120000"},
        {"Mon, 01 Mar 2021 00:00:00 GMT", "120210301000000"},
        {"Mon, 01 May 2021 00:00:00 GMT", "120210501000000"},
        {"Mon, 01 Apr 2021 00:00:00 GMT", "120210401000000"},
        {"Mon, 01 Aug 2021 00:00:00 GMT", "120210801000000"},
        {"Mon, 01-Jan-50 00:00:00 GMT", "120500101000000"},
        {"Mon, 01-Jan-51 00:00:00 GMT", "119510101000000"},
        {"Mon, 01-Jan-00 00:00:00 GMT", "120000101000000"},
        {"Sun, 06 Nov 1994 23:60:60 GMT", "019941106236060"},
        {"Sun, 31 Feb 1994 08:49:37 GMT", "019940231084937"},
        {"Sun, 06 Nov 1994", "019941106000000"},
        {"Sun, 06 Nov 1994 GMT", "019941106000000"},
        {"Sun, 06 Nov 08:49:37", "020001106084937"},  // missing year
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int result;
        EXPECT_EQ(parsed(c.value, &result), c.stamp);
        // parsed() fills result, so it may be read only after the statement above.
        EXPECT_EQ(result, 1);
    }
}

// These values match as prefixes, so nowhere counts as now and -10 as -1, but a 0 may be followed
// by spaces only: "0 x" is rejected in the next test. Returning 1 with an empty stamp separates
// already expired from unreadable, which returns 0.
TEST(ParseHttpDateTest, AlreadyExpiredFormsGiveEmptyStamp) {
    for (const char* value : {"now", "-1", "   -1", "0", "0   ", "nowhere", "-10"}) {
        SCOPED_TRACE(value);
        int result;
        EXPECT_EQ(parsed(value, &result), "");
        EXPECT_EQ(result, 1);
    }
}

// Each rejection is logged; the lines go to standard error without a server.
TEST(ParseHttpDateTest, RejectedValuesAreLoggedAndLeaveEmptyStamp) {
    // A number with too many digits is logged as 999999999 instead of wrapping round into the
    // valid range. An unknown month reads as 0 and then fails the range check, hence two lines for
    // Xyz; for Sun alone the month lookup fails twice before that.
    const struct {
        const char* value;
        const char* log;
    } cases[] = {
        {"", "Unknown day of week: \n"},
        {"0 x", "Unknown day of week: 0 x\n"},
        {"06 Nov 1994 08:49:37 GMT", "Unknown day of week: 06 Nov 1994 08:49:37 GMT\n"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", "bad hour: 24\n"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", "bad day: 32\n"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", "bad day: 0\n"},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", "unknown month: Xyz 1994 08:49:37 GMT\nbad month: 0\n"},
        {"Sun, 06 Nov 1899 08:49:37 GMT", "bad year: 1899\n"},
        {"Sun, 06 Nov 1994 08:61:00 GMT", "bad minute: 61\n"},
        {"Sun, 06 Nov 1994 08:00:61 GMT", "bad second: 61\n"},
        {"Sun, 99999999999999999999 Nov 1994 08:49:37 GMT", "bad day: 999999999\n"},
        {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", "bad year: 999999999\n"},
        {"Sun", "unknown month: \nunknown month: \nbad month: 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int result;
        // Capturing starts before the parse and ends before the expectations, so the log holds the
        // parser's lines alone.
        testing::internal::CaptureStderr();
        std::string stamp = parsed(c.value, &result);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stamp, "");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(withoutTimePrefix(log), c.log);
    }
}

// An unknown weekday gives -1 because 0 is Sunday, while an unknown month can give 0. The weekday
// lookup refuses the short form su, but the month lookup takes the single letter j as July.
TEST(DateNamesTest, WeekdayAndMonthWords) {
    const struct {
        const char* text;
        int weekday;
    } days[] = {{"Sunday", 0}, {"MON", 1}, {"tue", 2}, {"Wed", 3}, {"thursday", 4},
                {"Fri", 5},    {"sat", 6}, {"su", -1}, {"", -1},   {"xyz", -1}};
    for (const auto& c : days) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(weekdayFromName(nullptr, c.text), c.weekday);
    }
    const struct {
        const char* text;
        int month;
    } months[] = {{"Jan", 1},  {"February", 2}, {"MAR", 3}, {"apr", 4},  {"May", 5},
                  {"June", 6}, {"Jul", 7},      {"Aug", 8}, {"Sept", 9}, {"Oct", 10},
                  {"Nov", 11}, {"dec", 12},     {"j", 7},   {"", 0},     {"xyz", 0}};
    for (const auto& c : months) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(monthFromName(nullptr, c.text), c.month);
        std::string log = withoutTimePrefix(testing::internal::GetCapturedStderr());
        EXPECT_EQ(log, c.month ? "" : std::string("unknown month: ") + c.text + "\n");
    }
}

// Hour, minute and second are read at offsets 0, 3 and 6 whatever stands between: in 23:5x:07 the
// minute stops at 5 and the second is still 7. Text that ends early gives 0 for the rest.
TEST(ParseClockTimeTest, ReadsThreeFixedOffsets) {
    const struct {
        const char* text;
        int hour, minute, second;
    } cases[] = {{"08:49:37", 8, 49, 37}, {"23:5x:07 GMT", 23, 5, 7}, {"12:3", 12, 3, 0}, {"1:", 1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // -1 is no clock value, so a field left unwritten shows up.
        int h = -1, m = -1, s = -1;
        parseClockTime(c.text, &h, &m, &s);
        EXPECT_EQ(h, c.hour);
        EXPECT_EQ(m, c.minute);
        EXPECT_EQ(s, c.second);
    }
}

// 946684800 is Saturday, 1 January 2000, 00:00 UTC, hence the leading 6. A conversion to local
// time would fail in any zone with an offset.
TEST(DateStampTest, MakeFromClockIsUtc) {
    DateStamp stamp;
    makeDateStamp(stamp, 946684800);
    EXPECT_STREQ(stamp, "620000101000000");
    makeDateStamp(stamp, 784111777);
    EXPECT_STREQ(stamp, "019941106084937");
}

TEST(DateStampTest, MakeKeepsOnlyYearsOfFourDigits) {
    // One second after 253402300799 the year needs five digits, which would make 16 characters,
    // and the stamp is emptied rather than cut.
    const struct {
        long seconds;
        const char* stamp;
    } cases[] = {
        {-30610224001L, "209991231235959"},  // year 999, printed as 0999
        {-30610224000L, "310000101000000"},
        {253402300799L, "599991231235959"},
        {253402300800L, ""},  // year 10000: one character too many
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        DateStamp stamp;
        stamp[0] = 'x';
        makeDateStamp(stamp, c.seconds);
        EXPECT_STREQ(stamp, c.stamp);
    }
}

TEST(FormatHttpDateTest, WritesRfc1123) {
    char out[64];
    EXPECT_EQ(formatHttpDate(out, sizeof out, "620000101000000"), 29);
    EXPECT_STREQ(out, "Sat, 01 Jan 2000 00:00:00 GMT");

    // Every stamp parsed from a header formats back to the same date.
    DateStamp stamp;
    ASSERT_EQ(parseHttpDate(nullptr, stamp, "Sunday, 06-Nov-94 08:49:37 GMT"), 1);
    formatHttpDate(out, sizeof out, stamp);
    EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The parser accepts second 60, so the formatter has to print it and not roll over to the next
    // minute.
    formatHttpDate(out, sizeof out, "619991231235960");
    EXPECT_STREQ(out, "Sat, 31 Dec 1999 23:59:60 GMT");
}

TEST(FormatHttpDateTest, CutsToSizeAndReportsFullLength) {
    // Nine characters and the terminator fit. The return value stays 29, so a caller can detect
    // the cut by comparing it with the size.
    char out[10];
    EXPECT_EQ(formatHttpDate(out, sizeof out, "620000101000000"), 29);
    EXPECT_STREQ(out, "Sat, 01 J");
}

// Stamps read back from a damaged cache file header.
TEST(FormatHttpDateTest, MalformedStampGivesEmptyText) {
    // In order: empty, weekdays 7 and 9, months 00 and 13, a letter among the digits, too short,
    // and one character too long. Such a weekday or month has no name to print.
    const char* cases[] = {
        "",     "720000101000000", "920000101000000", "620000001000000", "620001301000000", "62000a101000000",
        "6200", "6200001010000001"};
    for (const char* stamp : cases) {
        SCOPED_TRACE(stamp);
        char out[64] = "untouched";
        EXPECT_EQ(formatHttpDate(out, sizeof out, stamp), 0);
        EXPECT_STREQ(out, "");
    }
}

// A plain string comparison would reverse the third case, because weekday digit 1 sorts before 6
// although 2000 follows 1999.
TEST(CompareDateStampsTest, ChronologicalIgnoringWeekday) {
    EXPECT_EQ(compareDateStamps("019941106084937", "619941106084937"), 0);
    EXPECT_LT(compareDateStamps("019941106084937", "019941106084938"), 0);
    EXPECT_GT(compareDateStamps("120000101000000", "619991231235959"), 0);
}

}  // namespace

}  // namespace marrowfen
