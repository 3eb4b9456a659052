#include "relay/foundation/vector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/shared_buffer.h"
#include "relay/foundation/sorted_vector.h"
#include "relay/foundation/string8.h"

using namespace mirado;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Adds one to the caller's int when built and takes one away when destroyed, so the int reads as
// the number of live objects. Copying an sp leaves it alone, since no object is made. The int must
// outlive the items.
struct Counted : public RefBase {
    explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
    ~Counted() override { --*alive_; }
    int* alive_;
};

}  // namespace

TEST(Vector, GrowthAndShrinkCapacities) {
    Vector<String8> v;
    const std::map<size_t, size_t> growAt = {{1, 4}, {5, 8}, {9, 14}, {15, 23}, {24, 36}};
    for (size_t n = 1; n <= 24; ++n) {
        ASSERT_EQ(v.add(String8(std::to_string(n).c_str())), static_cast<ssize_t>(n - 1));
        if (auto it = growAt.find(n); it != growAt.end()) {
            EXPECT_EQ(v.capacity(), it->second) << n;
        }
    }
    const std::map<size_t, size_t> shrinkAt = {{11, 22}, {7, 14}, {4, 8}, {2, 4}, {1, 4}, {0, 4}};
    size_t first = 1;  // the value of the item at the front
    while (!v.isEmpty()) {
        const void* before = v.array();
        v.removeAt(0);
        ++first;
        if (auto it = shrinkAt.find(v.size()); it != shrinkAt.end()) {
            EXPECT_EQ(v.capacity(), it->second) << v.size();
            if (v.size() <= 1) {
                EXPECT_NE(v.array(), before) << "a new buffer at " << v.size();
            }
        }
        // Every move to a smaller buffer keeps the items that are left, in order.
        for (size_t i = 0; i < v.size(); ++i) {
            ASSERT_STREQ(v[i].c_str(), std::to_string(first + i).c_str()) << v.size();
        }
    }
}

TEST(Vector, RemovalWithoutMemoryForASmallerBufferRemovesInPlace) {
    Vector<String8> strings;
    Vector<int> ints;
    for (int n = 0; n < 12; ++n) {
        strings.add(String8(std::to_string(n).c_str()));
        ints.add(n);
    }
    const size_t stringCapacity = strings.capacity();
    const size_t intCapacity = ints.capacity();
    SharedBuffer::failNextAllocations(1000);
    // Down to a third of the capacity, where a smaller buffer would be taken: at the
    // front (a copy) and at the end (a resize in place for plain items).
    EXPECT_EQ(strings.removeItemsAt(0, 9), 0);
    EXPECT_EQ(ints.removeItemsAt(3, 9), 3);
    SharedBuffer::failNextAllocations(0);
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings.capacity(), stringCapacity);
    EXPECT_STREQ(strings[0].c_str(), "9");
    EXPECT_STREQ(strings[2].c_str(), "11");
    ASSERT_EQ(ints.size(), 3u);
    EXPECT_EQ(ints.capacity(), intCapacity);
    EXPECT_EQ(ints[2], 2);
}

TEST(KeyedVector, RemovalFromSharedStorageWithoutMemoryReportsItAndKeepsTheItems) {
    KeyedVector<int, String8> table;
    for (int key = 0; key < 3; ++key) table.add(key, String8("v"));
    KeyedVector<int, String8> copy(table);  // shares the storage
    SharedBuffer::failNextAllocations(1000);
    EXPECT_EQ(copy.removeItem(1), ERR_NO_MEMORY);
    EXPECT_EQ(copy.removeItemsAt(0), ERR_NO_MEMORY);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_GE(copy.indexOfKey(1), 0);
    copy.clear();  // letting go of the storage needs no memory
    SharedBuffer::failNextAllocations(0);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.removeItem(1), 1);
    EXPECT_EQ(table.indexOfKey(1), ERR_NOT_FOUND);
}

TEST(Vector, RemovalKeepsOrderAndClearKeepsFourSlots) {
    Vector<int> v;
    for (int i = 0; i < 6; ++i) v.add(i);
    // Returns the index of the removal, not the number removed: 0 1 2 3 4 5 becomes 0 3 4 5, and 9
    // then goes in before the 3.
    EXPECT_EQ(v.removeItemsAt(1, 2), 1);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[3], 5);
    EXPECT_EQ(v.insertAt(9, 1), 1);
    EXPECT_EQ(v[1], 9);
    EXPECT_EQ(v[2], 3);
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 4u);
}

TEST(Vector, OutOfRangeOperationsFailAndLeaveTheVectorUnchanged) {
    Vector<int> v;
    v.add(1);
    v.add(2);
    CaptureStderr();
    // Index 2 is the count itself, so the range to remove would end at 3, past the last item. This
    // gives ERR_BAD_VALUE, whereas a bad insert or replace position gives ERR_BAD_INDEX.
    EXPECT_EQ(v.removeItemsAt(2, 1), ERR_BAD_VALUE);
    EXPECT_EQ(v.insertAt(7, 3), ERR_BAD_INDEX);
    EXPECT_EQ(v.replaceAt(7, 2), ERR_BAD_INDEX);
    EXPECT_EQ(v.itemAt(2), 0) << "a read past the count reads a default item";
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[Vector] ["), std::string::npos);
    EXPECT_NE(log.find("] remove: index=2, count=1, size=2"), std::string::npos);
    EXPECT_NE(log.find("] replace: index=2, size=2"), std::string::npos);
    EXPECT_NE(log.find("] itemLocation: index=2"), std::string::npos);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
}

TEST(Vector, ReadsAreBoundedByTheCountNotTheCapacity) {
    Vector<String8> v;
    v.add(String8("only"));
    ASSERT_EQ(v.capacity(), 4u);
    CaptureStderr();
    EXPECT_STREQ(v.itemAt(1).c_str(), "") << "slot 1 is raw memory inside the capacity";
    EXPECT_STREQ(v.editItemAt(3).c_str(), "");
    // Ends the capture and drops its text; left open, it would make the next CaptureStderr abort
    // the run.
    GetCapturedStderr();
    EXPECT_STREQ(v[0].c_str(), "only");
}

TEST(Vector, CopiesShareStorageUntilEdited) {
    Vector<String8> a;
    a.add(String8("one"));
    a.add(String8("two"));
    Vector<String8> b(a);
    EXPECT_EQ(a.array(), b.array());
    // The non-const access gives b its own buffer before the reference is handed out, so the
    // assignment can't reach a.
    b.editItemAt(0) = String8("uno");
    EXPECT_NE(a.array(), b.array());
    EXPECT_STREQ(a[0].c_str(), "one");
    EXPECT_STREQ(b[0].c_str(), "uno");
    Vector<String8> c;
    c = a;
    c.add(String8("three"));
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(c.size(), 3u);
}

TEST(Vector, StrongPointerItemsKeepTheirCountsThroughMoves) {
    int alive = 0;
    {
        Vector<sp<Counted>> v;
        for (int i = 0; i < 10; ++i) v.add(sp<Counted>(new Counted(&alive)));
        EXPECT_EQ(alive, 10);
        // A second owner for the first item: its count is 2 while the vector holds it too, and a
        // move that copied without releasing would show as 3.
        sp<Counted> front = v[0];
        v.insertAt(sp<Counted>(new Counted(&alive)), 0);  // moves every item up
        EXPECT_EQ(front->getStrongCount(), 2);
        // Takes out the newcomer and the first four originals. Of 11 live objects four die and
        // front's survives, leaving 7 alive but 6 in the vector.
        v.removeItemsAt(0, 5);  // moves the rest down
        EXPECT_EQ(alive, 7) << "four released, front still held outside";
        EXPECT_EQ(front->getStrongCount(), 1);
        EXPECT_EQ(v.size(), 6u);
        for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i]->getStrongCount(), 1);
    }
    EXPECT_EQ(alive, 0);
}

TEST(Vector, SortIsStable) {
    Vector<std::pair<int, int>> v;
    for (auto p : {std::pair{3, 0}, {1, 1}, {3, 2}, {2, 3}, {1, 4}}) v.add(p);
    // Compares the first members only, so equal ones are told apart by the second, which records
    // the insertion position: the two 1s must come out as 1, 4 and the two 3s as 0, 2.
    v.sort([](const std::pair<int, int>* a, const std::pair<int, int>* b) {
        return a->first - b->first;
    });
    std::vector<int> order;
    for (size_t i = 0; i < v.size(); ++i) order.push_back(v[i].second);
    EXPECT_EQ(order, (std::vector<int>{1, 4, 3, 0, 2}));
}

TEST(SortedVector, KeepsOrderReplacesEqualsAndReportsMissing) {
    SortedVector<int> s;
    for (int x : {5, 1, 9, 3, 7}) s.add(x);
    ASSERT_EQ(s.size(), 5u);
    // The sorted items are 1 3 5 7 9, so the item at i is 2*i+1.
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], static_cast<int>(2 * i + 1));
    EXPECT_EQ(s.add(3), 1) << "an equal item is replaced in place";
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.indexOf(7), 3);
    EXPECT_EQ(s.indexOf(4), ERR_NOT_FOUND);
    // 4 is absent, but would go between 3 at index 1 and 5 at index 2.
    EXPECT_EQ(s.orderOf(4), 2u);
    EXPECT_EQ(s.remove(4), ERR_NOT_FOUND);
    EXPECT_EQ(s.remove(5), 2);
    EXPECT_EQ(s.size(), 4u);

    // One batch lies wholly below the items 1 3 7 9 and the other wholly above, so merging is
    // tried at both ends. The second is filled in descending order and sorts itself first.
    SortedVector<int> low, high;
    for (int x : {-3, -2}) low.add(x);
    for (int x : {20, 10}) high.add(x);
    s.merge(low);
    s.merge(high);
    std::vector<int> all;
    for (size_t i = 0; i < s.size(); ++i) all.push_back(s[i]);
    EXPECT_EQ(all, (std::vector<int>{-3, -2, 1, 3, 7, 9, 10, 20}));
}

TEST(KeyedVector, StringKeysRunInByteOrder) {
    KeyedVector<String8, int> k;
    k.add(String8("ab"), 3);
    k.add(String8("a"), 2);
    k.add(String8("B"), 1);
    // Tells unsigned from signed comparison: as a signed char this byte would be negative and sort
    // before "B".
    k.add(String8("\x80"), 4);
    ASSERT_EQ(k.size(), 4u);
    EXPECT_STREQ(k.keyAt(0).c_str(), "B");
    EXPECT_STREQ(k.keyAt(1).c_str(), "a");
    EXPECT_STREQ(k.keyAt(2).c_str(), "ab");
    EXPECT_STREQ(k.keyAt(3).c_str(), "\x80");
    EXPECT_EQ(k.valueFor(String8("ab")), 3);
}

TEST(KeyedVector, AddOfAPresentKeyReplacesTheValueInPlace) {
    KeyedVector<int, String8> k;
    k.add(30, String8("c"));
    k.add(10, String8("a"));
    k.add(20, String8("b"));
    // Returns the position of the existing key: 20 lies between 10 and 30, hence 1, and the size
    // stays 3.
    EXPECT_EQ(k.add(20, String8("B")), 1);
    EXPECT_EQ(k.size(), 3u);
    EXPECT_STREQ(k.valueAt(1).c_str(), "B");
    EXPECT_EQ(k.indexOfKey(30), 2);
    EXPECT_EQ(k.indexOfKey(40), ERR_NOT_FOUND);
    EXPECT_EQ(k.removeItem(40), ERR_NOT_FOUND);
    // Removal reports the index the key had; the later keys move down, so 20 is now at 0.
    EXPECT_EQ(k.removeItem(10), 0);
    EXPECT_EQ(k.keyAt(0), 20);
    k.editValueAt(0) = String8("bee");
    EXPECT_STREQ(k.valueFor(20).c_str(), "bee");
}

TEST(KeyedVector, PositionReadsPastTheSizeAreReportedAndStayInsideTheStorage) {
    KeyedVector<uint32_t, sp<Counted>> k;
    int alive = 0;
    k.add(7u, new Counted(&alive));
    CaptureStderr();
    EXPECT_EQ(k.valueAt(1), nullptr);
    const int keyAtLine = __LINE__ + 1;
    EXPECT_EQ(k.keyAt(3), 0u);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("index=1 out of range (1)"), std::string::npos) << log;
    EXPECT_NE(log.find("valueAt"), std::string::npos) << log;
    // Tagged with the caller: this file and the line of the keyAt above.
    const std::string keyAtTag = "[vector_test.cpp:" + std::to_string(keyAtLine) + "] ";
    EXPECT_NE(log.find(keyAtTag), std::string::npos) << log;
    k.clear();
    EXPECT_EQ(alive, 0);
}

TEST(DefaultKeyedVector, MissingKeysGiveTheDefault) {
    DefaultKeyedVector<String8, int> d(-1);
    d.add(String8("x"), 5);
    EXPECT_EQ(d.valueFor(String8("x")), 5);
    EXPECT_EQ(d.valueFor(String8("y")), -1);
}

// Inserting a copy of one of the vector's own items must copy it before growing frees
// the storage it lies in (AddressSanitizer reports a read of the freed storage).
TEST(Vector, InsertingACopyOfItsOwnItemSurvivesGrowth) {
    Vector<String8> v;
    for (const char* s : {"alpha", "beta", "gamma", "delta"}) v.add(String8(s));
    ASSERT_EQ(v.capacity(), 4u);
    // The argument is a reference into the full 4-slot buffer, and the fifth item forces a move to
    // 8 slots.
    EXPECT_EQ(v.add(v[1]), 4);  // grows: a new buffer, the old one is freed
    EXPECT_STREQ(v[4].c_str(), "beta");
    // Seven items fit in the 8 slots, so nothing is reallocated here; instead the gap opens over
    // the very slot the argument refers to. The original "alpha" ends up at index 2.
    EXPECT_EQ(v.insertAt(v[0], 0, 2), 0);
    EXPECT_STREQ(v[0].c_str(), "alpha");
    EXPECT_STREQ(v[1].c_str(), "alpha");
    EXPECT_STREQ(v[2].c_str(), "alpha");
    EXPECT_EQ(v.size(), 7u);
}

TEST(Vector, InsertingItsOwnItemsAsAnArrayKeepsThem) {
    Vector<String8> v;
    for (const char* s : {"a", "b", "c"}) v.add(String8(s));
    // The source range spans the insertion point: opening the gap at 1 separates "a" from "b" and
    // "c". The expected result is a, then the copied a b c, then the old b c.
    EXPECT_EQ(v.insertArrayAt(v.array(), 1, 3), 1);
    ASSERT_EQ(v.size(), 6u);
    std::string joined;
    for (size_t i = 0; i < v.size(); ++i) joined += v[i].c_str();
    EXPECT_EQ(joined, "aabcbc");
}
