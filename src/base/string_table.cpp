/*
 * A hash table of owned strings, chained through doubly linked entries. An insert goes to the head
 * of its bucket and a search starts there, which is what lets a newer entry shadow an older one.
 * Both the bucket counts and the table count must follow each change, because tableClear trusts
 * the latter.
 */
#include "base/string_table.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/hash.h"
#include "base/helpers.h"
#include "base/must_alloc.h"

namespace marrowfen {

namespace {

TableBucket& bucketOf(StringTable* t, const char* key) {
    uint32_t h = hashBytes(0, key, static_cast<int32_t>(strlen(key)));
    return t->buckets[h % kTableBuckets];
}

}  // namespace

void tableInit(StringTable* t) { memset(t, 0, sizeof *t); }

// Adds an entry even when the key exists; tableSet is the call that replaces.
TableEntry* tableInsert(StringTable* t, const char* key, const char* value) {
    TableEntry* e = static_cast<TableEntry*>(mustAlloc(sizeof(TableEntry)));
    e->stamp = nowSeconds();
    e->key = mustStrdup(key);
    e->value = mustStrdup(value);
    TableBucket& b = bucketOf(t, key);
    e->prev = nullptr;
    e->next = b.first;
    if (b.first) b.first->prev = e;
    b.first = e;
    b.count++;
    t->count++;
    return e;
}

TableEntry* tableFind(StringTable* t, const char* key) {
    for (TableEntry* e = bucketOf(t, key).first; e; e = e->next) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

TableEntry* tableSet(StringTable* t, const char* key, const char* value, bool refresh) {
    TableEntry* e = tableFind(t, key);
    if (!e) return tableInsert(t, key, value);
    // Copied before the old value is freed, so value may point into the entry's own text.
    char* copy = mustStrdup(value);
    free(e->value);
    e->value = copy;
    if (refresh) e->stamp = nowSeconds();
    return e;
}

// The entry must belong to t. Removing it uncovers an older entry with the same key, if there is
// one.
void tableRemove(StringTable* t, TableEntry* e) {
    // Looked up while the key is still allocated, since the bucket is found by hashing it.
    TableBucket& b = bucketOf(t, e->key);
    if (e->prev)
        e->prev->next = e->next;
    else
        b.first = e->next;
    if (e->next) e->next->prev = e->prev;
    b.count--;
    t->count--;
    free(e->key);
    free(e->value);
    free(e);
}

void tableClear(StringTable* t) {
    // Emptied once per rule walk: an empty table's buckets are not visited.
    if (t->count == 0) return;
    for (TableBucket& b : t->buckets) {
        TableEntry* e = b.first;
        while (e) {
            TableEntry* next = e->next;
            free(e->key);
            free(e->value);
            free(e);
            e = next;
        }
        b.first = nullptr;
        b.count = 0;
    }
    t->count = 0;
}

}  // namespace marrowfen
