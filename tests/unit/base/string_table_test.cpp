/*
 * Checks a table of string pairs kept as doubly linked chains in hashed buckets, with a count for
 * each bucket and one for the whole table. An insert goes to the head of its chain, so a lookup
 * meets the newest of equal keys first. The tests look at buckets and links directly, because a
 * wrong count or back link need not show in a lookup.
 */
#include "base/string_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/hash.h"

namespace marrowfen {

namespace {

// Clears the table on every way out of a test, also when a failed ASSERT returns early.
// ClearEmptiesEveryBucket clears by hand as well, so clearing an already empty table has to work.
struct Table {
    StringTable t;
    Table() { tableInit(&t); }
    ~Table() { tableClear(&t); }
};

// Compares each chain's real length with its stored count and returns the sum, to be held against
// the table's own count.
int32_t bucketSum(const StringTable& t) {
    int32_t sum = 0;
    for (const TableBucket& b : t.buckets) {
        int32_t chain = 0;
        for (TableEntry* e = b.first; e; e = e->next) chain++;
        EXPECT_EQ(chain, b.count);
        sum += b.count;
    }
    return sum;
}

TEST(StringTableTest, InsertFindAndKeyPlacement) {
    Table table;
    TableEntry* e = tableInsert(&table.t, "example.org", "10.0.0.1");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tableFind(&table.t, "example.org"), e);
    EXPECT_STREQ(e->value, "10.0.0.1");
    EXPECT_EQ(tableFind(&table.t, "example.or"), nullptr);
    EXPECT_EQ(tableFind(&table.t, "Example.org"), nullptr);
    // The bucket follows from the key's 11 characters, without the terminator, hashed with seed 0.
    uint32_t bucket = hashBytes(0, "example.org", 11) % kTableBuckets;
    EXPECT_EQ(table.t.buckets[bucket].first, e);
    EXPECT_EQ(table.t.count, 1);
}

TEST(StringTableTest, KeyIsCopied) {
    Table table;
    char key[] = "host";
    char value[] = "1.2.3.4";
    tableInsert(&table.t, key, value);
    // Had the table kept the caller's pointers, its key would now read Xost and the lookup of host
    // would fail.
    key[0] = 'X';
    value[0] = '9';
    TableEntry* e = tableFind(&table.t, "host");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "1.2.3.4");
}

TEST(StringTableTest, NewerEntryShadowsOlderUntilRemoved) {
    Table table;
    TableEntry* first = tableInsert(&table.t, "k", "one");
    TableEntry* second = tableInsert(&table.t, "k", "two");
    EXPECT_EQ(tableFind(&table.t, "k"), second);
    EXPECT_EQ(table.t.count, 2);
    tableRemove(&table.t, second);
    EXPECT_EQ(tableFind(&table.t, "k"), first);
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(table.t.count, 1);
    EXPECT_EQ(bucketSum(table.t), 1);
}

// Removal from the head, the middle and the tail of one chain.
TEST(StringTableTest, RemoveKeepsChainsLinked) {
    for (int victim = 0; victim < 3; victim++) {
        SCOPED_TRACE(victim);
        Table table;
        TableEntry* entries[3];
        // The temporary string is gone after this statement, so the value must have been copied.
        // From the head the chain then reads 2, 1, 0, which makes victim 0 the tail.
        for (int i = 0; i < 3; i++) entries[i] = tableInsert(&table.t, "same", std::to_string(i).c_str());
        tableRemove(&table.t, entries[victim]);
        std::string seen;
        for (TableEntry* e = tableFind(&table.t, "same"); e; e = e->next) {
            seen += e->value;
            if (e->next) {
                EXPECT_EQ(e->next->prev, e);
            }
        }
        std::string expected = "210";
        // Taking victim 1 out of 210, for example, leaves 20.
        expected.erase(expected.find(static_cast<char>('0' + victim)), 1);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(bucketSum(table.t), 2);
        EXPECT_EQ(table.t.count, 2);
    }
}

TEST(StringTableTest, SetReplacesValueAndRefreshesStampOnRequest) {
    const struct {
        bool refresh;
        bool stampChanges;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh);
        Table table;
        TableEntry* e = tableInsert(&table.t, "k", "old");
        // A marker: a stamp that still reads 5 after the call was not refreshed.
        e->stamp = 5;
        EXPECT_EQ(tableSet(&table.t, "k", "new", c.refresh), e);
        EXPECT_STREQ(e->value, "new");
        EXPECT_EQ(e->stamp != 5, c.stampChanges);
        EXPECT_EQ(table.t.count, 1);
    }
}

TEST(StringTableTest, SetInsertsMissingKeyAndAcceptsItsOwnValue) {
    Table table;
    TableEntry* e = tableSet(&table.t, "k", "v", false);
    EXPECT_EQ(tableFind(&table.t, "k"), e);
    EXPECT_EQ(table.t.count, 1);
    // The new value is the entry's own text, so it has to be copied before the old text is
    // released.
    tableSet(&table.t, "k", e->value, true);
    EXPECT_STREQ(e->value, "v");
}

TEST(StringTableTest, ClearEmptiesEveryBucket) {
    Table table;
    for (int i = 0; i < 500; i++) tableInsert(&table.t, std::to_string(i).c_str(), "");
    EXPECT_EQ(table.t.count, 500);
    EXPECT_EQ(bucketSum(table.t), 500);
    tableClear(&table.t);
    for (const TableBucket& b : table.t.buckets) {
        EXPECT_EQ(b.first, nullptr);
        EXPECT_EQ(b.count, 0);
    }
    EXPECT_EQ(table.t.count, 0);
    EXPECT_EQ(tableFind(&table.t, "7"), nullptr);
}

}  // namespace

}  // namespace marrowfen
