// The bodies of the requests an application sends to a camera, one
// function per command; each is the value of the request's one TLV, whose
// type is the command. Numbers are little-endian; bytes not named are 0;
// texts are cut to their field and zero-terminated within it. `ch` is the
// channel's channel number.
//
// Pure functions; any thread. The channel's requests (data_channel_requests.h)
// send them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mirado {

using RequestBody = std::vector<uint8_t>;

// Commands of the device requests.
enum DeviceRequestCommand : uint16_t {
    kCmdPtz = 51,
    kCmdTalk = 331,
    kCmdSearchFile = 333,
    kCmdFileRequest = 336,
    kCmdDownloadFile = 338,
    kCmdSwitchStream = 431,
    kCmdManuData = 437,
    kCmdFileCtrl = 1001,
    kCmdChangeStreamMode = 1071,
    kCmdSearchFile2 = 1200,
    kCmdFileRequest2 = 1203,
    kCmdFileCtrl2 = 1205,
    kCmdPlayBackVersion = 1208,
    kCmdPanoFileDownload = 1243,
    kCmdTalkAudioInfo = 97,
    kCmdTalkAudioData = 98,
    kCmdTalkManuData = 110,
    kCmdTalkManuAudio = 111,
};

inline constexpr size_t kMaxRequestFileName = 260;
inline constexpr size_t kMaxPanoFileName = 32;

// 24 bytes: byte 4 ch + 1, byte 5 code, u16 16 at 6; the value at 16 for
// codes 9 to 12, at 8 for every other code.
RequestBody ptzBody(int ch, int code, int value);
// 24 bytes: as above, with a, b, c, d at 8, 12, 16, 20.
RequestBody ptzBody(int ch, int code, int a, int b, int c, int d);
// 8 bytes: byte 4 start.
RequestBody talkBody(int start);

// The thirteen integers of a file search after the time.
struct FileSearchArgs {
    int a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14;
};
// 80 bytes (command 333).
RequestBody searchFileBody(uint64_t t, const FileSearchArgs& a);
// 76 bytes (command 1200).
RequestBody searchFile2Body(uint64_t t, const FileSearchArgs& a);
// 296 bytes: name at 4, byte 292 ch, bytes 293 and 294 both 1.
RequestBody fileRequestBody(int ch, std::string_view name);
// 272 bytes: name at 4, byte 264 d, byte 265 a, byte 266 c, u32 b at 268.
RequestBody downloadFileBody(std::string_view name, int a, int b, int c, int d);
// 12 bytes: u16 value at 4, u32 type at 8.
RequestBody switchStreamBody(int value, int type);
// 16 bytes: a at 0 with byte 1 the data type and byte 2 the low byte of b;
// b at 4, c at 8, d at 12.
RequestBody fileCtrlBody(int dataType, int a, int b, int c, int d);
// 40 bytes: byte 0 ch; a1 to a6 at 12 to 32.
RequestBody fileRequest2Body(int ch, int a1, int a2, int a3, int a4, int a5, int a6);
// 36 bytes: a as 64 bits at 0 with byte 1 the low byte of b and byte 2 the
// playback stream type; then c >> 16, (c >> 8) & 0xFF, c & 0xFF,
// (d >> 16) & 0xFFFF, (d >> 8) & 0xFF, d & 0xFF at 8 to 28.
RequestBody fileCtrl2Body(int playBackStreamType, int64_t a, int b, int c, int d);
// 36 bytes: name at 0, at most 32 bytes.
RequestBody panoFileDownloadBody(std::string_view name);
// 8 bytes: a and b.
RequestBody changeStreamModeBody(int a, int b);
// The value of TLV 97 ahead of talk audio: byte 0 ch + 1, u32 stamp at 4.
RequestBody talkAudioInfoBody(int ch, int stamp);

}  // namespace mirado
