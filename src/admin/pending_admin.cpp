// Temporary stand-ins for functions other subsystems have not landed yet.
#include "admin/stats_record.h"
#include "base/byte_buffer.h"
#include "core/connection.h"
#include "core/startup.h"

__attribute__((weak)) void countRequest(StatsRecord&) {}
__attribute__((weak)) void queueOutput(Connection*, const char*, int32_t) {}
__attribute__((weak)) TimeMs nowMs() { return TimeMs{0, 0}; }
__attribute__((weak)) int32_t elapsedMs(TimeMs, TimeMs) { return 0; }
__attribute__((weak)) const char* errnoText() { return ""; }
