// The requests an application sends to a camera over a running data
// channel: pan-tilt-zoom, talk-back, recording search and playback,
// download, stream switching and a few more. Each is one packet with one
// TLV whose type is the command (the bodies: device_request_bodies.h),
// except talk audio, which carries two TLVs.
//
// Results are the data channel's send results: 0 sent or queued, -1 refused
// (a write still pending, not started, an encrypted device) or failed, -100
// refused for the device; requests marked "not in mode 1024" return -1
// without sending on a channel connected in that mode. Called from the
// application's thread; the channel must stay referenced for the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/foundation/strong_pointer.h"
#include "relay/p2p/device_request_bodies.h"

namespace mirado {

class DataChannel;

class DataChannelRequests {
  public:
    using Channel = const sp<DataChannel>&;

    static int sendPTZCmd(Channel channel, int code, int value);
    static int sendPTZCmd(Channel channel, int code, int a, int b, int c, int d);
    // 1 start, 2 stop. Not in mode 1024.
    static int sendTalkCmd(Channel channel, int start);
    // Not in mode 1024, from here on.
    static int searchRemoteFile(Channel channel, uint64_t t, const FileSearchArgs& args);
    static int searchRemoteFile2(Channel channel, uint64_t t, const FileSearchArgs& args);
    static int remoteFileRequest(Channel channel, const char* name);
    static int remoteFileRequest2(Channel channel, int a1, int a2, int a3, int a4, int a5, int a6);
    static int downloadFile(Channel channel, const char* name, int a, int b, int c, int d);
    static int switchStream(Channel channel, int value, int type);
    static int remoteFileCtrlRequest(Channel channel, int a, int b, int c, int d);
    static int remoteFileCtrlRequest2(Channel channel, int a, int b, int c, int d);
    // An empty request; unencrypted devices get it as a packet of its own.
    static int getPlayBackVersion(Channel channel);
    // Any mode.
    static int panoFileDownload(Channel channel, const char* name);
    // Talk audio: TLV 97 (channel and stamp) and TLV 98 (the audio), sent
    // raw. Not in mode 1024; -1 for audio that a TLV cannot carry.
    static int sendAudioData(Channel channel, int stamp, const signed char* audio,
                             unsigned long length);
    // TLV 110 (manufacturer data) and TLV 111 (the audio), as above.
    static int sendAudioDataByManu(Channel channel, const signed char* manu,
                                   unsigned long manuLength, const signed char* audio,
                                   unsigned long length);
    // Talk-back frames stamped with the local time of day (ms) and the next
    // sequence number, queued for the channel's looper; 0.
    static int sendTalkOfVideoData(Channel channel, int ignored, int isIFrame, const char* data,
                                   int length);
    static int sendTalkOfAudioData(Channel channel, const char* data, int length);
    // -200 on an unencrypted device, -300 above 2048 bytes, else -1: the
    // private-protocol wrapper does not exist in this program.
    static int privateProtocolReq(Channel channel, const char* data, int length);

    // Requests that do nothing and return 0.
    static int changeLoginPasswd(Channel, const char*, const char*, const char*) { return 0; }
    static int changeLockPasswd(Channel, const char*, const char*) { return 0; }
    static int lockReq(Channel, int, const char*, int, int) { return 0; }
    static int changePasswd(Channel, const char*, const char*) { return 0; }
    static int stopGetVideoStream(Channel) { return 0; }
    // The private-protocol reply parser, which does not exist here either.
    static int parsePriProRspData(Channel, const char*, int) { return 0; }
    // Requests that do nothing: these cameras stream without being asked,
    // and the private-protocol wrapper does not exist in this program.
    static void startGetVideoStream(Channel, int, int, int) {}
    static void packetPriProReqData(Channel, const char*, int) {}

    // The local time of day in milliseconds.
    static int64_t getTodayMillis();
    // Logs bytes as "%02X " groups: counting in groups of 16, a line ends
    // each time the count within the group reaches perLine, and the rest
    // makes the last line. Nothing calls it; a diagnostic aid.
    static void _psrs_printfBinary(const uint8_t* data, int length, int perLine);
    // The lines _psrs_printfBinary logs.
    static std::vector<std::string> binaryLines(const uint8_t* data, int length, int perLine);
};

}  // namespace mirado
