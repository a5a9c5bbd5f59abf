#pragma once
#include <cstdint>
#include <cstdio>

namespace marrowfen {

struct StatsBucket {
    int64_t requests;
    int64_t bytes;
};

constexpr int kStatsImageSize = 564;

// Traffic counters. The file image is 564 bytes: the 512 counter bytes
// (total, 24 hours, 7 weekdays; little-endian) then 13 32-bit words (start
// time, next local-time check, 11 broken-down local time values) that a
// reader ignores, so uptime and local time come from the running process.
struct StatsRecord {
    StatsBucket total;
    StatsBucket hours[24];
    StatsBucket weekdays[7];
    int32_t startTime;
    int32_t nextLocalTimeCheck;
    int32_t localTime[11];
};

// The server's four records; with several workers, one set per worker in
// memory they share, and the pages and the saved file show their sum.
struct ServerStats {
    StatsRecord statsTotal;
    StatsRecord statsCached;
    StatsRecord statsNonWeb;
    StatsRecord statsAnon;
    // Counters of the moment, not saved: open connections, running lookups.
    int64_t openConnections;
    int64_t lookupsRunning;
    // Bytes a worker wrote into cache files, for the master's cleaner.
    int64_t cacheBytes;
};

// Positions in StatsRecord::localTime.
enum : int {
    LT_SECOND = 0,
    LT_MINUTE,
    LT_HOUR,
    LT_DAY_OF_MONTH,
    LT_MONTH,
    LT_YEAR,
    LT_WEEKDAY,
    LT_DAY_OF_YEAR,
    LT_DAYLIGHT_SAVING,
    LT_UTC_OFFSET,
    LT_ZONE_NAME,
};

// Recompute the cached local time when due (at most every half hour, aligned
// on the local hour).
void refreshLocalTime(StatsRecord& record);
void refreshLocalTimeAt(StatsRecord& record, int32_t now);
// One finished exchange, in the current hour's, the current weekday's and the
// total bucket.
void countRequest(StatsRecord& record);
// n received bytes, into the same three buckets.
void countBytes(StatsRecord& record, int32_t n);

// One block of "./server.info": the length word 564 big-endian, then the
// image. Answers 1 when the block was written.
int saveStatsRecord(const StatsRecord& record, FILE* stream);
// Reads one block. A length word other than 564 (or fewer than four bytes)
// leaves the record unchanged and reads nothing more of that block. Answers
// 1 when counters were taken from the stream, else 0.
int loadStatsRecord(StatsRecord& record, FILE* stream);

// The sum of count sets, read while their owners may be counting; start
// and local time are those of the first.
void sumServerStats(const ServerStats* sets, int count, ServerStats& sum);

}  // namespace marrowfen
