/*
 * Builds byte records by hand, unpacks them with the two functions under test and checks where
 * each output came from. Bytes outside the tested fields are given recognisable values, so a wrong
 * offset or a missed write shows up as a failed comparison.
 */
#include "relay/p2p/tevo_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace {

// Copies instead of casting the pointer, so no offset needs alignment, and leaves the value in
// host order, which is how the unpacking reads it back.
template <typename T>
void put(uint8_t* record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

}  // namespace

TEST(TevoRecords, StreamFormatFieldsComeFromTheirOffsets) {
    uint8_t record[40];
    std::iota(record, record + 40, uint8_t{0x80});  // bytes nobody reads are not zero
    record[2] = 7;
    put<uint32_t>(record, 4, 0x01020304);
    put<uint16_t>(record, 12, 1280);
    put<uint16_t>(record, 14, 720);
    record[16] = 25;
    record[18] = 3;
    put<uint32_t>(record, 20, 2'000'000);
    put<uint16_t>(record, 28, 8000);
    put<uint16_t>(record, 30, 16);
    put<uint16_t>(record, 34, 1);
    _TevoStreamFormat format{};
    ASSERT_EQ(getTevoStreamFormat(&format, record, 40), 0);
    EXPECT_EQ(format.field1, 7);
    EXPECT_EQ(format.field2, 0x01020304);
    EXPECT_EQ(format.field3, 25);
    EXPECT_EQ(format.field4, 1280);
    EXPECT_EQ(format.field5, 720);
    EXPECT_EQ(format.field6, 3);
    EXPECT_EQ(format.field7, 8000);
    EXPECT_EQ(format.field8, 16);
    EXPECT_EQ(format.field9, 2'000'000);
    EXPECT_EQ(format.field10, 1);
}

TEST(TevoRecords, WrongSizesLeaveTheRecordUntouched) {
    uint8_t record[40] = {};
    _TevoStreamFormat format;
    // The 0x5A fill makes a partial write visible: the refused calls below must leave all 40 bytes
    // equal to the copy.
    std::memset(&format, 0x5A, sizeof format);
    const _TevoStreamFormat before = format;
    EXPECT_EQ(getTevoStreamFormat(&format, record, 39), -1);
    EXPECT_EQ(getTevoStreamFormat(&format, record, 41), -1);
    EXPECT_EQ(getTevoStreamFormat(&format, nullptr, 40), -1);
    EXPECT_EQ(getTevoStreamFormat(nullptr, record, 40), -1);
    EXPECT_EQ(std::memcmp(&format, &before, sizeof format), 0);
    __TevoSwitchStreamInfo info;
    EXPECT_EQ(getSwitchStreamFormat(&info, record, 23), -1);
    EXPECT_EQ(getSwitchStreamFormat(nullptr, record, 24), -1);
}

TEST(TevoRecords, SwitchStreamInfoIsTheReplysBytes8To23) {
    uint8_t reply[24];
    // Byte i holds i + 1, so info.bytes[0] must come out as 9.
    std::iota(reply, reply + 24, uint8_t{1});
    __TevoSwitchStreamInfo info;
    // Filled with non-zero bytes so that the final eight zeros can only have been written by the
    // call.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(getSwitchStreamFormat(&info, reply, 24), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(info.bytes[i], reply[8 + i]) << i;
    for (int i = 16; i < 24; ++i) EXPECT_EQ(info.bytes[i], 0) << i;
}
