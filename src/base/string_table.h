#pragma once
#include <cstdint>

namespace marrowfen {

struct TableEntry {
    int32_t stamp;
    char* key;
    char* value;
    TableEntry* prev;
    TableEntry* next;
};

struct TableBucket {
    TableEntry* first;
    int32_t count;
};

constexpr int kTableBuckets = 128;

// 128 chains, newest entry first; an all-zero table is empty. Keys are not
// unique: a newer entry shadows an older one with the same key.
struct StringTable {
    TableBucket buckets[kTableBuckets];
    int32_t count;
};

void tableInit(StringTable* t);
TableEntry* tableInsert(StringTable* t, const char* key, const char* value);
TableEntry* tableFind(StringTable* t, const char* key);
TableEntry* tableSet(StringTable* t, const char* key, const char* value, bool refresh);
void tableRemove(StringTable* t, TableEntry* e);
void tableClear(StringTable* t);

}  // namespace marrowfen
