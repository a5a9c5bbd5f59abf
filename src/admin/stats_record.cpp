#include "admin/stats_record.h"

#include <cstring>
#include <ctime>
#include <initializer_list>

namespace marrowfen {

namespace {

constexpr int kCounterBytes = 512;
constexpr int kCounters = kCounterBytes / 8;
constexpr int32_t kLocalTimeRecheck = 1800;

// The counters in image order: total, the 24 hours, the 7 weekdays; each
// bucket requests then bytes.
template <typename Record>
auto counterAt(Record& record, int index) {
    auto* bucket = index < 2    ? &record.total
                   : index < 50 ? &record.hours[(index - 2) / 2]
                                : &record.weekdays[(index - 50) / 2];
    return index % 2 == 0 ? &bucket->requests : &bucket->bytes;
}

void putLe(unsigned char* out, uint64_t value, int size) {
    for (int i = 0; i < size; i++) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getLe(const unsigned char* in, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; i--) value = (value << 8) | in[i];
    return value;
}

// Buckets for the cached local time. The time fields only ever come from
// localtime_r, but the record is plain data: an index out of range counts
// in the total alone.
template <typename Add>
void addToBuckets(StatsRecord& record, Add add) {
    refreshLocalTime(record);
    int weekday = record.localTime[LT_WEEKDAY];
    int hour = record.localTime[LT_HOUR];
    if (weekday >= 0 && weekday < 7) add(record.weekdays[weekday]);
    if (hour >= 0 && hour < 24) add(record.hours[hour]);
    add(record.total);
}

}  // namespace

void refreshLocalTimeAt(StatsRecord& record, int32_t now) {
    if (record.nextLocalTimeCheck != 0 && now < record.nextLocalTimeCheck) return;
    time_t t = now;
    struct tm local;
    if (!localtime_r(&t, &local)) return;
    int32_t* lt = record.localTime;
    lt[LT_SECOND] = local.tm_sec;
    lt[LT_MINUTE] = local.tm_min;
    lt[LT_HOUR] = local.tm_hour;
    lt[LT_DAY_OF_MONTH] = local.tm_mday;
    lt[LT_MONTH] = local.tm_mon;
    lt[LT_YEAR] = local.tm_year;
    lt[LT_WEEKDAY] = local.tm_wday;
    lt[LT_DAY_OF_YEAR] = local.tm_yday;
    lt[LT_DAYLIGHT_SAVING] = local.tm_isdst;
    lt[LT_UTC_OFFSET] = static_cast<int32_t>(local.tm_gmtoff);
    // A pointer has no meaning in the saved image.
    lt[LT_ZONE_NAME] = 0;
    struct tm hourStart = local;
    hourStart.tm_min = 0;
    hourStart.tm_sec = 0;
    time_t start = mktime(&hourStart);
    int32_t next =
        start == static_cast<time_t>(-1) ? now + kLocalTimeRecheck : static_cast<int32_t>(start + kLocalTimeRecheck);
    // In the second half of an hour the check stays due, so that the next
    // hour is never missed; time moves in whole seconds, so once a second
    // gives the same buckets without a conversion per count.
    record.nextLocalTimeCheck = next > now ? next : now + 1;
}

void refreshLocalTime(StatsRecord& record) { refreshLocalTimeAt(record, static_cast<int32_t>(time(nullptr))); }

void countRequest(StatsRecord& record) {
    addToBuckets(record, [](StatsBucket& b) { b.requests += 1; });
}

void countBytes(StatsRecord& record, int32_t n) {
    addToBuckets(record, [n](StatsBucket& b) { b.bytes += int64_t{n}; });
}

int saveStatsRecord(const StatsRecord& record, FILE* stream) {
    unsigned char block[4 + kStatsImageSize];
    const unsigned char length[4] = {0x00, 0x00, 0x02, 0x34};
    memcpy(block, length, 4);
    unsigned char* image = block + 4;
    for (int i = 0; i < kCounters; i++) {
        putLe(image + 8 * i, static_cast<uint64_t>(*counterAt(record, i)), 8);
    }
    unsigned char* words = image + kCounterBytes;
    putLe(words, static_cast<uint32_t>(record.startTime), 4);
    putLe(words + 4, static_cast<uint32_t>(record.nextLocalTimeCheck), 4);
    for (int i = 0; i < 11; i++) putLe(words + 8 + 4 * i, static_cast<uint32_t>(record.localTime[i]), 4);
    return fwrite(block, 1, sizeof block, stream) == sizeof block ? 1 : 0;
}

// Start time and local time always stay those of the running process, so
// only counters are taken. A block cut short by a truncated file gives the
// counters it holds completely; a counter cut in the middle keeps its value.
int loadStatsRecord(StatsRecord& record, FILE* stream) {
    unsigned char length[4];
    if (fread(length, 1, 4, stream) != 4) return 0;
    uint32_t declared =
        (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) | (uint32_t{length[2]} << 8) | uint32_t{length[3]};
    if (declared != kStatsImageSize) return 0;
    unsigned char image[kStatsImageSize];
    size_t got = fread(image, 1, sizeof image, stream);
    for (int i = 0; i < kCounters && 8 * static_cast<size_t>(i + 1) <= got; i++) {
        *counterAt(record, i) = static_cast<int64_t>(getLe(image + 8 * i, 8));
    }
    return got == sizeof image ? 1 : 0;
}

void sumServerStats(const ServerStats* sets, int count, ServerStats& sum) {
    sum = count > 0 ? sets[0] : ServerStats{};
    for (int i = 1; i < count; i++) {
        const ServerStats& one = sets[i];
        auto add = [](int64_t& to, const int64_t& from) { to += __atomic_load_n(&from, __ATOMIC_RELAXED); };
        for (auto field : {&ServerStats::statsTotal, &ServerStats::statsCached, &ServerStats::statsNonWeb,
                           &ServerStats::statsAnon}) {
            for (int k = 0; k < kCounters; k++) add(*counterAt(sum.*field, k), *counterAt(one.*field, k));
        }
        add(sum.openConnections, one.openConnections);
        add(sum.lookupsRunning, one.lookupsRunning);
    }
}

}  // namespace marrowfen
