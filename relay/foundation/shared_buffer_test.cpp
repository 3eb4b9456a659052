/*
 * Exercises the count, the copy-on-write calls and the step from payload back to header. The tests
 * hold raw pointers, so each reference taken needs its own release, and a successful edit or
 * resize replaces the pointer it was called on.
 */
#include "relay/foundation/shared_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace mirado;

TEST(SharedBuffer, ReleaseReturnsThePreviousCount) {
    SharedBuffer* only = SharedBuffer::alloc(8);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->release(), 1);  // freed: ASan reports a leak otherwise

    SharedBuffer* shared = SharedBuffer::alloc(8);
    shared->acquire();
    EXPECT_EQ(shared->release(), 2);
    EXPECT_TRUE(shared->onlyOwner());
    EXPECT_EQ(shared->release(), 1);
}

TEST(SharedBuffer, KeepStorageLeavesTheBlockForDealloc) {
    SharedBuffer* sb = SharedBuffer::alloc(8);
    sb->acquire();
    // The count is 2, so dealloc refuses; the two releases below take it to 1 and then to 0 with
    // the storage kept.
    EXPECT_EQ(SharedBuffer::dealloc(sb), -1) << "still held";
    sb->release();
    EXPECT_EQ(sb->release(SharedBuffer::eKeepStorage), 1);
    EXPECT_EQ(SharedBuffer::dealloc(sb), 0);
}

TEST(SharedBuffer, EditCopiesOnlyWhenShared) {
    SharedBuffer* sb = SharedBuffer::alloc(4);
    // Four bytes take in the terminating zero, which the string comparisons below need.
    memcpy(sb->data(), "abc", 4);
    EXPECT_EQ(sb->edit(), sb) << "a single holder edits in place";
    EXPECT_EQ(sb->attemptEdit(), sb);

    sb->acquire();
    EXPECT_EQ(sb->attemptEdit(), nullptr);
    // Making the copy gives up one of the two references, leaving sb with a count of 1.
    SharedBuffer* mine = sb->edit();
    ASSERT_NE(mine, sb);
    EXPECT_STREQ(static_cast<char*>(mine->data()), "abc");
    static_cast<char*>(mine->data())[0] = 'X';
    EXPECT_STREQ(static_cast<char*>(sb->data()), "abc") << "the other holder is untouched";
    EXPECT_TRUE(sb->onlyOwner());
    mine->release();
    sb->release();
}

TEST(SharedBuffer, EditResizeOfASharedBlockLeavesTheOtherHolderItsContentsAndSize) {
    SharedBuffer* sb = SharedBuffer::alloc(6);
    memcpy(sb->data(), "hello", 6);
    sb->acquire();
    SharedBuffer* grown = sb->editResize(12);
    ASSERT_NE(grown, sb);
    EXPECT_EQ(grown->size(), 12u);
    // Only the 6 copied bytes are compared; the other 6 were never written.
    EXPECT_EQ(memcmp(grown->data(), "hello", 6), 0);
    EXPECT_EQ(sb->size(), 6u);
    EXPECT_STREQ(static_cast<char*>(sb->data()), "hello");

    SharedBuffer* same = grown->editResize(12);
    EXPECT_EQ(same, grown) << "one holder, same size";
    // grown must not be used after this, since the resize may move the block.
    SharedBuffer* shrunk = grown->editResize(3);
    EXPECT_EQ(shrunk->size(), 3u);
    EXPECT_EQ(memcmp(shrunk->data(), "hel", 3), 0);
    shrunk->release();
    sb->release();
}

TEST(SharedBuffer, PayloadAndHeaderFindEachOther) {
    SharedBuffer* sb = SharedBuffer::alloc(10);
    EXPECT_EQ(SharedBuffer::bufferFromData(sb->data()), sb);
    EXPECT_EQ(SharedBuffer::sizeFromData(sb->data()), 10u);
    EXPECT_EQ(SharedBuffer::sizeFromData(nullptr), 0u);
    sb->release();
}
