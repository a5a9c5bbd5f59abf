/*
 * Checks how a statistics record caches local time, counts requests and bytes by hour, weekday and
 * in total, and survives a trip through its file format. The time tests fix the zone with
 * ZoneGuard and pass the moment explicitly, so the real clock plays no part. The file tests build
 * a record with numbered(), turn it into bytes with saved(), change or cut those bytes, and feed
 * them back through streamOf() to loadStatsRecord. Comparison goes through expectSameCounters,
 * which leaves the time fields to separate checks.
 */
#include "admin/stats_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace marrowfen {

namespace {

// Runs a test under a given time zone and puts the old one back.
class ZoneGuard {
public:
    // The environment belongs to the whole process, so a zone left behind would shift later tests.
    // tzset must follow each change of TZ for the C library to take it up.
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        hadZone_ = old != nullptr;
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (old) oldZone_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        // hadZone_ separates a variable that was not set from one set to an empty string; the
        // first has to be removed again, not set.
        if (hadZone_)
            setenv("TZ", oldZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadZone_;
    std::string oldZone_;
};

// The cached local time is used until nextLocalTimeCheck; holding it far
// ahead lets a test count at a moment of its choosing.
StatsRecord recordAt(int32_t now) {
    // In a zeroed record the check time is 0, so the refresh on the next line is due and fills
    // localTime. Only then is the check pushed to INT32_MAX; in the other order nothing would be
    // computed.
    StatsRecord r{};
    refreshLocalTimeAt(r, now);
    r.nextLocalTimeCheck = INT32_MAX;
    return r;
}

// POSIX zone strings count hours west of UTC: EST5 is UTC minus 5 hours (-18000 seconds), XYZ-2 is
// UTC plus 2 (7200). The next check falls at half past if the minute is below 30, so 14:20 gives
// 600 seconds later; from half past on it is one second later, as for 01:30. The third case also
// moves the weekday from Saturday (6) to Sunday (0).
TEST(StatsLocalTimeTest, HourAndWeekdayFollowTheZone) {
    const struct {
        const char* zone;
        int32_t now;
        int hour, weekday, utcOffset;
        int32_t nextCheck;
    } cases[] = {
        {"UTC0", 1797949200, 14, 2, 0, 1797949800},       // Tue 14:20 UTC
        {"EST5", 1797967200, 14, 2, -18000, 1797967800},  // 19:20 UTC is 14:20 local
        {"XYZ-2", 1798327800, 1, 0, 7200, 1798327801},    // Sat 23:30 UTC is Sun 01:30
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ZoneGuard zone(c.zone);
        StatsRecord r{};
        refreshLocalTimeAt(r, c.now);
        EXPECT_EQ(r.localTime[LT_HOUR], c.hour);
        EXPECT_EQ(r.localTime[LT_WEEKDAY], c.weekday);
        EXPECT_EQ(r.localTime[LT_UTC_OFFSET], c.utcOffset);
        EXPECT_EQ(r.nextLocalTimeCheck, c.nextCheck);
    }
}

TEST(StatsLocalTimeTest, RecomputedOnlyWhenDue) {
    ZoneGuard zone("UTC0");
    StatsRecord r{};
    refreshLocalTimeAt(r, 1797949200);  // 14:20, next check 14:30
    // This is 14:29:59, one second before the check, so the cached minute stays 20 although the
    // clock has moved on.
    refreshLocalTimeAt(r, 1797949200 + 599);
    EXPECT_EQ(r.localTime[LT_MINUTE], 20);
    refreshLocalTimeAt(r, 1797949200 + 600);
    EXPECT_EQ(r.localTime[LT_MINUTE], 30);
    // In the second half of an hour the check stays due: crossing into the
    // next hour is never missed.
    refreshLocalTimeAt(r, 1797949200 + 2400);
    EXPECT_EQ(r.localTime[LT_HOUR], 15);
    EXPECT_EQ(r.localTime[LT_MINUTE], 0);
    // Late in an hour the local time is taken again at most once a second.
    StatsRecord late{};
    refreshLocalTimeAt(late, 1797949200 + 2399);  // 14:59:59
    EXPECT_EQ(late.nextLocalTimeCheck, 1797949200 + 2400);
    // A marker no real hour can have: if it is still there after the call, the local time was not
    // computed again within the same second.
    late.localTime[LT_HOUR] = -1;
    refreshLocalTimeAt(late, 1797949200 + 2399);
    EXPECT_EQ(late.localTime[LT_HOUR], -1);
    refreshLocalTimeAt(late, 1797949200 + 2400);  // 15:00:00
    EXPECT_EQ(late.localTime[LT_HOUR], 15);
}

TEST(StatsCountTest, RequestAndBytesGoToHourWeekdayAndTotal) {
    ZoneGuard zone("EST5");
    StatsRecord r = recordAt(1797967200);  // Tuesday 14:20 local
    countRequest(r);
    countRequest(r);
    countBytes(r, 1500);
    // The sum becomes 2147485147, which is past the signed 32-bit range, so the byte counters have
    // to add in 64 bits.
    countBytes(r, 2147483647);
    const int64_t bytes = 1500 + int64_t{2147483647};
    EXPECT_EQ(r.total.requests, 2);
    EXPECT_EQ(r.total.bytes, bytes);
    EXPECT_EQ(r.hours[14].requests, 2);
    EXPECT_EQ(r.hours[14].bytes, bytes);
    EXPECT_EQ(r.weekdays[2].requests, 2);
    EXPECT_EQ(r.weekdays[2].bytes, bytes);
    // The loops also look at the slots that must stay empty, so a count put into a second hour or
    // weekday would show.
    for (int h = 0; h < 24; h++) {
        EXPECT_EQ(r.hours[h].requests, h == 14 ? 2 : 0) << h;
    }
    for (int d = 0; d < 7; d++) {
        EXPECT_EQ(r.weekdays[d].requests, d == 2 ? 2 : 0) << d;
    }
}

TEST(StatsCountTest, DamagedLocalTimeCountsOnlyInTotal) {
    StatsRecord r{};
    // Keeps the refresh from replacing the bad values below before they are used.
    r.nextLocalTimeCheck = INT32_MAX;
    // Valid hours are 0 to 23 and valid weekdays 0 to 6. Used as an index, 24 would reach behind
    // the hour array and -1 in front of the weekday array.
    r.localTime[LT_HOUR] = 24;
    r.localTime[LT_WEEKDAY] = -1;
    countRequest(r);
    EXPECT_EQ(r.total.requests, 1);
}

// A record whose every counter differs from the others.
StatsRecord numbered() {
    StatsRecord r{};
    // The eight bytes of this value all differ, so a swapped or shifted byte in the file shows up.
    r.total = {1, 0x0102030405060708};
    for (int h = 0; h < 24; h++) r.hours[h] = {100 + h, 1000 + h};
    // Negative byte counts check that the sign survives the 64-bit form in the file.
    for (int d = 0; d < 7; d++) r.weekdays[d] = {200 + d, -(2000 + d)};
    r.startTime = 0x11223344;
    r.nextLocalTimeCheck = 7;
    for (int i = 0; i < 11; i++) r.localTime[i] = i + 1;
    return r;
}

// The time fields are left out on purpose, since loading does not take them from the file.
void expectSameCounters(const StatsRecord& a, const StatsRecord& b) {
    EXPECT_EQ(memcmp(&a.total, &b.total, sizeof a.total), 0);
    EXPECT_EQ(memcmp(a.hours, b.hours, sizeof a.hours), 0);
    EXPECT_EQ(memcmp(a.weekdays, b.weekdays, sizeof a.weekdays), 0);
}

std::vector<unsigned char> saved(const StatsRecord& r) {
    FILE* f = tmpfile();
    EXPECT_EQ(saveStatsRecord(r, f), 1);
    // The position after saving is the length of the block, so the vector gets exactly the bytes
    // written.
    std::vector<unsigned char> bytes(static_cast<size_t>(ftell(f)));
    // Besides going to the start, this is the repositioning that C requires between writing and
    // reading on one stream.
    rewind(f);
    EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    return bytes;
}

// The caller must fclose the stream, which also deletes the temporary file. For an empty vector
// data() may be null, so nothing is written and the stream is at its end from the start.
FILE* streamOf(const std::vector<unsigned char>& bytes) {
    FILE* f = tmpfile();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// Builds a little-endian number from its highest byte down: the bytes 34 12 give 0x12 first, then
// 0x1234. The caller must make sure that at + size stays within the vector.
uint64_t le(const std::vector<unsigned char>& b, size_t at, int size) {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--) v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

// The length word is big-endian and does not count itself: 0x234 is 564, and 564 + 4 is 568. The
// numbers behind it are read as little-endian. The total takes 16 bytes at 4, the 24 hours 384
// bytes at 20, the 7 weekdays 112 bytes at 404, then come startTime at 516, the next check at 520
// and eleven local time words from 524, the last at 564.
TEST(StatsFileTest, BlockLayout) {
    std::vector<unsigned char> b = saved(numbered());
    ASSERT_EQ(b.size(), 568u);
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 4),
              (std::vector<unsigned char>{0x00, 0x00, 0x02, 0x34}));
    EXPECT_EQ(le(b, 4, 8), 1u);
    EXPECT_EQ(le(b, 12, 8), 0x0102030405060708u);
    EXPECT_EQ(le(b, 20, 8), 100u);                 // hours[0].requests
    EXPECT_EQ(le(b, 20 + 23 * 16 + 8, 8), 1023u);  // hours[23].bytes
    EXPECT_EQ(le(b, 404, 8), 200u);                // weekdays[0].requests
    EXPECT_EQ(static_cast<int64_t>(le(b, 404 + 6 * 16 + 8, 8)), -2006);
    EXPECT_EQ(le(b, 516, 4), 0x11223344u);  // startTime
    EXPECT_EQ(le(b, 520, 4), 7u);
    EXPECT_EQ(le(b, 524, 4), 1u);
    EXPECT_EQ(le(b, 564, 4), 11u);
}

TEST(StatsFileTest, LoadTakesCountersButKeepsTimesOfTheRunningProcess) {
    StatsRecord original = numbered();
    FILE* f = streamOf(saved(original));
    StatsRecord running{};
    running.startTime = 555;
    running.nextLocalTimeCheck = 666;
    running.localTime[LT_HOUR] = 9;
    EXPECT_EQ(loadStatsRecord(running, f), 1);
    fclose(f);
    expectSameCounters(running, original);
    EXPECT_EQ(running.startTime, 555);
    EXPECT_EQ(running.nextLocalTimeCheck, 666);
    EXPECT_EQ(running.localTime[LT_HOUR], 9);
    // The file holds 1 here, so the 0 shows that the saved local time was not taken over.
    EXPECT_EQ(running.localTime[0], 0);
}

// A length word other than 564 skips only that record: the next record is
// read right behind the four bytes.
TEST(StatsFileTest, WrongLengthWordSkipsOneRecord) {
    StatsRecord first = numbered();
    StatsRecord third = numbered();
    third.total.requests = 99;
    std::vector<unsigned char> file = saved(first);
    // 0x235 is 565, one more than a valid block. No data follows it, so a loader that skipped 565
    // bytes would lose the third record.
    for (unsigned char byte : {0x00, 0x00, 0x02, 0x35}) file.push_back(byte);
    std::vector<unsigned char> block = saved(third);
    file.insert(file.end(), block.begin(), block.end());

    FILE* f = streamOf(file);
    StatsRecord records[3] = {};
    EXPECT_EQ(loadStatsRecord(records[0], f), 1);
    EXPECT_EQ(loadStatsRecord(records[1], f), 0);
    EXPECT_EQ(loadStatsRecord(records[2], f), 1);
    fclose(f);
    expectSameCounters(records[0], first);
    expectSameCounters(records[1], StatsRecord{});
    expectSameCounters(records[2], third);
}

TEST(StatsFileTest, DamagedBlocksLeaveCountersIntact) {
    StatsRecord kept{};
    kept.total = {5, 6};
    kept.hours[0] = {7, 8};
    kept.weekdays[6] = {9, 10};
    std::vector<unsigned char> good = saved(numbered());
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"empty", {}},
        {"short length word", {0x00, 0x00, 0x02}},
        {"length 0", {0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4}},
        {"little-endian length", {0x34, 0x02, 0x00, 0x00, 1, 2, 3, 4}},
        {"length only", {0x00, 0x00, 0x02, 0x34}},
        {"seven counter bytes", std::vector<unsigned char>(good.begin(), good.begin() + 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = streamOf(c.bytes);
        StatsRecord r = kept;
        EXPECT_EQ(loadStatsRecord(r, f), 0);
        fclose(f);
        expectSameCounters(r, kept);
    }
}

// A file cut inside a block gives the counters it holds completely; the
// counter cut in the middle and all behind it keep their values.
TEST(StatsFileTest, TruncatedBlockTakesOnlyWholeCounters) {
    std::vector<unsigned char> good = saved(numbered());
    // These 40 bytes are the length word, the total, hours[0] and the first half of
    // hours[1].requests. The load reports 0, yet the two whole pairs are taken, and the -1 marks
    // in hours[1] stay.
    std::vector<unsigned char> cut(good.begin(), good.begin() + 4 + 16 + 16 + 4);
    FILE* f = streamOf(cut);
    StatsRecord r{};
    r.hours[1] = {-1, -1};
    EXPECT_EQ(loadStatsRecord(r, f), 0);
    fclose(f);
    StatsRecord expected{};
    expected.total = numbered().total;
    expected.hours[0] = numbered().hours[0];
    expected.hours[1] = {-1, -1};
    expectSameCounters(r, expected);
}

TEST(StatsFileTest, RandomBytesNeverCrash) {
    // A fixed seed makes a failing round repeatable. Lengths run from 0 to 1199, a little over two
    // saved blocks of 568 bytes, so the four loads per file can also meet its end.
    unsigned seed = 12345;
    for (int round = 0; round < 200; round++) {
        std::vector<unsigned char> bytes(static_cast<size_t>(rand_r(&seed) % 1200));
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(rand_r(&seed));
        // Every tenth file carries a valid length word in front of noise.
        if (round % 10 == 0 && bytes.size() >= 4) {
            bytes[0] = 0;
            bytes[1] = 0;
            bytes[2] = 2;
            bytes[3] = 0x34;
        }
        FILE* f = streamOf(bytes);
        StatsRecord records[4] = {};
        for (StatsRecord& r : records) {
            r.startTime = 42;
            loadStatsRecord(r, f);
            EXPECT_EQ(r.startTime, 42);
        }
        fclose(f);
    }
}

}  // namespace

}  // namespace marrowfen
