// Weak stand-ins for functions of other subsystems that have not landed yet.
#include <cstdint>

#include "base/date_stamp.h"
#include "base/string_table.h"
#include "core/connection.h"
#include "core/startup.h"

// Each function here does nothing and answers an empty text, -1 or null, so table lookups find no
// entry and queued output is dropped, unless a strong definition of the same function is linked
// in, which wins over the weak one.
__attribute__((weak)) const char* errnoText() { return ""; }
__attribute__((weak)) int weekdayFromName(ServerState*, const char*) { return -1; }
__attribute__((weak)) TableEntry* tableInsert(StringTable*, const char*, const char*) { return nullptr; }
__attribute__((weak)) TableEntry* tableFind(StringTable*, const char*) { return nullptr; }
__attribute__((weak)) void tableRemove(StringTable*, TableEntry*) {}
__attribute__((weak)) void tableClear(StringTable*) {}
__attribute__((weak)) void queueOutput(Connection*, const char*, int32_t) {}
