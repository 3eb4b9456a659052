/*
 * Checks the buffer's storage, range rules, ownership and meta message through its public methods.
 * Refused ranges are judged twice: by the return value and unchanged range, and by the failure
 * text captured from stderr, whose wording and numbers are pinned exactly.
 */
#include "relay/foundation/a_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/foundation/a_message.h"

using namespace mirado;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(ABuffer, NewBuffersAreZeroedAndCoverTheirCapacity) {
    sp<ABuffer> buffer = new ABuffer(100);
    EXPECT_EQ(buffer->capacity(), 100u);
    EXPECT_EQ(buffer->offset(), 0u);
    EXPECT_EQ(buffer->size(), 100u);
    EXPECT_EQ(buffer->int32Data(), 0);
    for (size_t i = 0; i < buffer->capacity(); ++i) ASSERT_EQ(buffer->base()[i], 0) << i;
    EXPECT_TRUE(buffer->setRange(10, 20));
    // The range moves data() but leaves base() at the start of the storage.
    EXPECT_EQ(buffer->data(), buffer->base() + 10);
    EXPECT_EQ(buffer->size(), 20u);
    buffer->setInt32Data(-7);
    EXPECT_EQ(buffer->int32Data(), -7);
}

TEST(ABuffer, RangesOutsideTheCapacityAreRefused) {
    sp<ABuffer> buffer = new ABuffer(100);
    EXPECT_TRUE(buffer->setRange(0, 100));
    // An offset equal to the capacity is allowed as long as the range is empty.
    EXPECT_TRUE(buffer->setRange(100, 0));
    // A range unlike the default one, so that the checks at the end can tell "kept" from "reset".
    buffer->setRange(4, 8);
    CaptureStderr();
    EXPECT_FALSE(buffer->setRange(0, 101));
    // Fails both checks, and is the only call here that can log the one numbered 70; the other two
    // have an offset within 100.
    EXPECT_FALSE(buffer->setRange(101, 0));
    // 50 + SIZE_MAX wraps to 49, which a plain comparison of the sum with 100 would accept. The
    // code compares the size with the 50 bytes left instead.
    EXPECT_FALSE(buffer->setRange(50, SIZE_MAX)) << "a sum that wraps is still too large";
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[] libstagefright/foundation/ABuffer:71 CHECK_LE( offset + "
                       "size,mCapacity) failed: 101 vs. 100\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ABuffer:70 CHECK_LE( offset,mCapacity) failed: 101 vs. 100"),
              std::string::npos);
    EXPECT_EQ(buffer->offset(), 4u) << "old range kept";
    EXPECT_EQ(buffer->size(), 8u);
}

TEST(ABuffer, WrappedMemoryIsNotFreedAndCopiesAreOwned) {
    uint8_t outside[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        // The inner scope drops the last reference, so the destructor has run before outside is
        // read again.
        sp<ABuffer> wrapped = new ABuffer(outside, sizeof outside);
        EXPECT_EQ(wrapped->base(), outside);
        EXPECT_EQ(wrapped->size(), 8u);
    }
    EXPECT_EQ(outside[7], 8);  // still ours (ASan would flag a free of stack memory)
    // Copies four of the eight bytes, so the capacity checked below comes from the argument and
    // not from the source array.
    sp<ABuffer> copy = ABuffer::CreateAsCopy(outside, 4);
    EXPECT_NE(copy->base(), outside);
    EXPECT_EQ(copy->base()[3], 4);
    EXPECT_EQ(copy->capacity(), 4u);
}

TEST(ABuffer, MetaIsMadeOnceOnFirstUse) {
    sp<ABuffer> buffer = new ABuffer(1);
    sp<AMessage> meta = buffer->meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->what(), 0u);
    // The same pointer shows that the second call returned the stored message instead of making
    // another.
    EXPECT_EQ(buffer->meta().get(), meta.get());
}
