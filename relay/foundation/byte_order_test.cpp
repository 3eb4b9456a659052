/*
 * Reads one fixed byte array at several offsets, so that big- and little-endian results can be
 * compared by hand.
 */
#include "relay/foundation/byte_order.h"

#include <gtest/gtest.h>

using namespace mirado;

TEST(ByteOrder, ReadersTakeTheDocumentedByteAsMostSignificant) {
    const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x00, 0x34, 0x12, 0xab, 0xcd, 0xef, 0x01};
    EXPECT_EQ(U32_AT(bytes), 256u);
    EXPECT_EQ(U16LE_AT(bytes + 4), 0x1234u);
    EXPECT_EQ(U16_AT(bytes + 4), 0x3412u);
    EXPECT_EQ(U32_AT(bytes + 1), 0x00010034u) << "odd address";
    EXPECT_EQ(U32LE_AT(bytes + 2), 0x12340001u);
    EXPECT_EQ(U64_AT(bytes + 2), 0x01003412abcdef01ull);
    // The last of the eight bytes, 0x01, becomes the most significant, and the first, also 0x01,
    // the least.
    EXPECT_EQ(U64LE_AT(bytes + 2), 0x01efcdab12340001ull);
    EXPECT_EQ(U32_AT(bytes + 6), 0xabcdef01u) << "high bit set";
    EXPECT_EQ(ntoh64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(hton64(ntoh64(0x1122334455667788ull)), 0x1122334455667788ull);
}
