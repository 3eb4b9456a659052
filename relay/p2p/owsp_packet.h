// The packets a camera and a data channel exchange once connected: a
// length-prefixed frame of TLVs.
//
//   offset 0  u32 big-endian  length of the rest of the packet (total - 4)
//   offset 4  u32             second word, 0 in every packet built here
//   offset 8  TLVs            u16 type, u16 length, value (little-endian)
//
// Frame data TLVs (kTlvFrameTypes) are the last of their packet and run to
// its end whatever their length field says, so a frame may pass 65 535
// bytes. The builders refuse (return -1, build nothing) what a 16-bit length
// field cannot carry instead of cutting it. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/foundation/a_buffer.h"
#include "relay/foundation/strong_pointer.h"

namespace mirado {

constexpr size_t kOwspHeadSize = 8;
constexpr size_t kTlvHeadSize = 4;

// TLV types of the device protocol.
enum OwspTlvType : uint16_t {
    TLV_T_VERSION_INFO = 40,
    TLV_T_LOGIN_REQUEST = 41,
    TLV_T_LOGIN_ANSWER = 42,
    TLV_T_KEEP_ALIVE_REQUEST = 49,
    TLV_T_KEEP_ALIVE_ANSWER = 57,
    TLV_T_DEVICE_INFO = 70,
    TLV_T_AUDIO_INFO = 97,
    TLV_T_AUDIO_DATA = 98,
    TLV_T_VIDEO_FRAME_INFO = 99,
    TLV_T_VIDEO_IFRAME_DATA = 100,
    TLV_T_VIDEO_PFRAME_DATA = 101,
    TLV_T_VIDEO_FRAME_INFO_EX = 102,
    TLV_T_VIDEO_IFRAME_FIRST = 103,
    TLV_T_VIDEO_PFRAME_FIRST = 106,
    TLV_T_VIDEO_FRAME_MIDDLE = 107,
    TLV_T_VIDEO_FRAME_LAST = 108,
    TLV_T_VIDEO_FRAME_INFO_EX2 = 109,
    TLV_T_MANU_DATA = 110,
    TLV_T_MANU_AUDIO = 111,
    TLV_T_MANU_DATA_EX = 112,
    TLV_T_STREAM_FORMAT_INFO = 203,
    TLV_T_TALK_RSP = 332,
    TLV_T_FILE_SEARCH_RSP = 334,
    TLV_T_FILE_SEARCH_ITEM = 335,
    TLV_T_FILE_RSP = 337,
    TLV_T_FILE_EOF = 354,
    TLV_T_VIDEOMODE_RSP = 432,
    TLV_T_LIST_RSP = 434,
    TLV_T_MANU_IOCTRL = 437,
    TLV_T_MANU_IOCTRL_EX = 438,
    TLV_T_PLAYBACK_RSP = 1000,
    TLV_T_PLAYBACK_CTRL_RSP = 1002,
    TLV_T_SEARCH2_RSP = 1201,
    TLV_T_SEARCH2_ITEM = 1202,
    TLV_T_PLAYBACK2_RSP = 1204,
    TLV_T_PLAYBACK2_CTRL_RSP = 1206,
    TLV_T_PLAYBACK2_END = 1207,
    TLV_T_PLAYBACK_VERSION_RSP = 1209,
    TLV_T_DEVICE_CLOSE = 1228,
    TLV_T_STOP_REQUEST = 5005,
    TLV_T_APP_JSON = 14856,
};

// The 72-byte device information of a login reply, handed on whole.
struct _TLV_V_DeviceInfo {
    uint8_t bytes[72];
};
static_assert(sizeof(_TLV_V_DeviceInfo) == 72);

// The 40-byte stream data format; the client interface reads its fields at
// their offsets, the playback replies replace parts of it.
struct _TLV_V_StreamDataFormat {
    uint8_t bytes[40];
};
static_assert(sizeof(_TLV_V_StreamDataFormat) == 40);

// The keep-alive reply some cameras send: a TLV 49 with a 4-byte zero value
// whose packet length field says 8 instead of 12.
extern const uint8_t kKeepAliveBugPattern[16];

// The 8-byte head for n bytes of TLVs (length field n + 4). Returns 8.
int owsp_head(uint8_t* out, uint32_t second, uint32_t n);

// One TLV at out: head and, when data is not null, the value. Returns
// length + 4.
int packetTLV(uint8_t* out, uint16_t type, const uint8_t* data, uint16_t length);

// A new packet of length + 12 bytes holding one TLV; the value is copied when
// data is not null and length is non-zero. Returns the packet length.
int packetOWSP(sp<ABuffer>* out, uint32_t second, uint16_t type, const void* data, uint16_t length);

// The TLV value length for a frame of n bytes, or -1 when n does not fit the
// 16-bit field.
int tlvLength(size_t n);

}  // namespace mirado
