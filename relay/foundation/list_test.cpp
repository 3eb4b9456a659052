/*
 * Checks the list's links by comparing whole walks with expected vectors, after inserting,
 * erasing, copying and splicing. Forward walks follow the next pointers and backward walks the
 * prev pointers, so a splice is checked both ways.
 */
#include "relay/foundation/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/foundation/string8.h"

using namespace mirado;

namespace {
std::vector<int> contents(const List<int>& list) {
    std::vector<int> out;
    for (int v : list) out.push_back(v);
    return out;
}
}  // namespace

TEST(List, InsertEraseAndOrder) {
    List<int> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    list.push_back(2);
    list.push_back(4);
    list.push_front(1);
    auto pos = list.begin();
    ++pos;
    ++pos;
    // Two steps from the start put pos on 4, and insertion goes in front of it.
    auto three = list.insert(pos, 3);
    EXPECT_EQ(*three, 3);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list.size(), 4u);
    // The node behind three is destroyed here, so only the returned iterator may be used
    // afterwards.
    auto next = list.erase(three);
    EXPECT_EQ(*next, 4);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 4}));
    List<int> copy(list);
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(contents(copy), (std::vector<int>{1, 2, 4}));
}

TEST(List, ErasingTheOnlyElementLeavesItEmpty) {
    List<String8> list;
    list.push_back(String8("only"));
    list.erase(list.begin());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ(list.size(), 0u);
}

TEST(List, WalksBackwardsFromTheEnd) {
    List<int> list;
    for (int i = 0; i < 5; ++i) list.push_back(i);
    std::vector<int> reversed;
    // Decrements before reading, because end() is the sentinel and holds no element.
    for (auto it = list.end(); it != list.begin();) reversed.push_back(*--it);
    EXPECT_EQ(reversed, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(List, SplicingARangeMovesItInOrderBetweenLists) {
    struct Case {
        int first, last;  // positions in the source
        std::vector<int> moved, kept;
    };
    // The cases take the whole source, a middle part, the last element and an empty range. For 1
    // to 3, elements 1 and 2 move behind the 9 and 0, 3, 4 stay.
    for (const Case& c : {Case{0, 5, {9, 0, 1, 2, 3, 4}, {}}, Case{1, 3, {9, 1, 2}, {0, 3, 4}},
                          Case{4, 5, {9, 4}, {0, 1, 2, 3}}, Case{2, 2, {9}, {0, 1, 2, 3, 4}}}) {
        List<int> source, target;
        for (int i = 0; i < 5; ++i) source.push_back(i);
        target.push_back(9);
        auto first = source.begin(), last = source.begin();
        for (int i = 0; i < c.first; ++i) ++first;
        // Five steps reach end(), which is a valid bound for the range.
        for (int i = 0; i < c.last; ++i) ++last;
        target.splice(target.end(), source, first, last);
        EXPECT_EQ(contents(target), c.moved) << c.first << ".." << c.last;
        EXPECT_EQ(contents(source), c.kept) << c.first << ".." << c.last;
        std::vector<int> backwards;
        for (auto it = target.end(); it != target.begin();) backwards.push_back(*--it);
        EXPECT_EQ(backwards, std::vector<int>(c.moved.rbegin(), c.moved.rend()));
    }
}
