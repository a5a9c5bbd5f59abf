#pragma once
#include <cstdint>

struct StatsBucket {
    int64_t requests;
    int64_t bytes;
};

constexpr int kStatsImageSize = 564;

// Traffic counters. The file image is 564 bytes: the 512 counter bytes
// (total, 24 hours, 7 weekdays) then 13 32-bit words (start time, next
// local-time check, 11 broken-down local time values).
struct StatsRecord {
    StatsBucket total;
    StatsBucket hours[24];
    StatsBucket weekdays[7];
    int32_t startTime;
    int32_t nextLocalTimeCheck;
    int32_t localTime[11];
};

// Adds one request to the current hour's, the current weekday's and the
// total bucket.
void countRequest(StatsRecord& record);
