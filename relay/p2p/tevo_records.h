// The public records of the client programming interface, and the two
// functions that unpack device records into them. Outside the mirado
// namespace, as the whole client interface. Pure functions; any thread.
#pragma once

#include <cstdint>

// The stream format a camera announces, unpacked from its 40-byte record
// (fields in the record's byte order as read on the host).
struct _TevoStreamFormat {
    int32_t field1;   // byte 2
    int32_t field2;   // bytes 4-7
    int32_t field3;   // byte 16
    int32_t field4;   // bytes 12-13
    int32_t field5;   // bytes 14-15
    int32_t field6;   // byte 18
    int32_t field7;   // bytes 28-29
    int32_t field8;   // bytes 30-31
    int32_t field9;   // bytes 20-23
    int32_t field10;  // bytes 34-35
};
static_assert(sizeof(_TevoStreamFormat) == 40);

// A switch-stream reply: its bytes 8-23, and 8 bytes of zero.
struct __TevoSwitchStreamInfo {
    uint8_t bytes[24];
};
static_assert(sizeof(__TevoSwitchStreamInfo) == 24);

// The device information the data channel keeps from its login.
struct _TevoDeviceInfo {
    uint8_t bytes[72];
};
static_assert(sizeof(_TevoDeviceInfo) == 72);

// The date-time record of the by-time playback calls and replies.
struct _TevoDateTime {
    int32_t values[7];
};
static_assert(sizeof(_TevoDateTime) == 28);

// 0 and `out` filled from a 40-byte record; -1 (out untouched) when out or
// record is missing or len is not 40.
int getTevoStreamFormat(_TevoStreamFormat* out, const void* record, int len);

// 0 and `out` filled from a 24-byte reply; -1 (out untouched) when out or
// record is missing or len is not 24.
int getSwitchStreamFormat(__TevoSwitchStreamInfo* out, const void* record, int len);
