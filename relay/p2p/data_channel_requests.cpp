#include "relay/p2p/data_channel_requests.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "relay/net/print_flag.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/owsp_packet.h"

namespace mirado {
namespace {

// The limit is inclusive: 2048 passes the check and 2049 gives -300.
constexpr int kMaxPrivateRequest = 2048;

bool inWrappedMode(DataChannelRequests::Channel channel) {
    return channel->getConnectMode() == CONNECT_MODE_WRAPPED;
}

int send(DataChannelRequests::Channel channel, uint16_t command, const RequestBody& body) {
    return channel->sendData2(command, body.data(), body.size());
}

// A string_view must not be built from a null pointer, so a null name becomes an empty one. The
// view does not own the text; the caller's string must last until the body is built.
std::string_view textOf(const char* name) {
    return name == nullptr ? std::string_view() : std::string_view(name);
}

// The OWSP head and two TLVs in one raw packet; -1 when a TLV cannot carry
// its value.
int sendTwoTlvs(DataChannelRequests::Channel channel, uint16_t firstType, const void* first,
                unsigned long firstLength, uint16_t secondType, const void* second,
                unsigned long secondLength) {
    // Has to come before the casts to uint16_t below. A length of 65537 would be cut to 1 there,
    // while the buffer was sized for the full value.
    if (tlvLength(firstLength) < 0 || tlvLength(secondLength) < 0) return -1;
    const size_t tlvs = 2 * kTlvHeadSize + firstLength + secondLength;
    std::vector<uint8_t> packet(kOwspHeadSize + tlvs);
    // The head is given the length of the TLVs, not of the whole packet. Values of 20 and 160
    // bytes give 180 plus two TLV heads, and the buffer adds the OWSP head on top.
    size_t at = owsp_head(packet.data(), 0, static_cast<uint32_t>(tlvs));
    // The offset moves on by what each writer returns, so the second TLV starts right behind the
    // first.
    at += packetTLV(packet.data() + at, firstType, static_cast<const uint8_t*>(first),
                    static_cast<uint16_t>(firstLength));
    packetTLV(packet.data() + at, secondType, static_cast<const uint8_t*>(second),
              static_cast<uint16_t>(secondLength));
    return channel->sendData(packet.data(), static_cast<unsigned>(packet.size()));
}

}  // namespace

int DataChannelRequests::sendPTZCmd(Channel channel, int code, int value) {
    // PTZ commands are not refused in wrapped mode, unlike talk and most file requests.
    return send(channel, kCmdPtz, ptzBody(channel->getChannelNO(), code, value));
}

int DataChannelRequests::sendPTZCmd(Channel channel, int code, int a, int b, int c, int d) {
    return send(channel, kCmdPtz, ptzBody(channel->getChannelNO(), code, a, b, c, d));
}

int DataChannelRequests::sendTalkCmd(Channel channel, int start) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdTalk, talkBody(start));
}

int DataChannelRequests::searchRemoteFile(Channel channel, uint64_t t, const FileSearchArgs& args) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdSearchFile, searchFileBody(t, args));
}

int DataChannelRequests::searchRemoteFile2(Channel channel, uint64_t t,
                                           const FileSearchArgs& args) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdSearchFile2, searchFile2Body(t, args));
}

int DataChannelRequests::remoteFileRequest(Channel channel, const char* name) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdFileRequest, fileRequestBody(channel->getChannelNO(), textOf(name)));
}

int DataChannelRequests::remoteFileRequest2(Channel channel, int a1, int a2, int a3, int a4, int a5,
                                            int a6) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdFileRequest2,
                fileRequest2Body(channel->getChannelNO(), a1, a2, a3, a4, a5, a6));
}

int DataChannelRequests::downloadFile(Channel channel, const char* name, int a, int b, int c,
                                      int d) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdDownloadFile, downloadFileBody(textOf(name), a, b, c, d));
}

int DataChannelRequests::switchStream(Channel channel, int value, int type) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdSwitchStream, switchStreamBody(value, type));
}

int DataChannelRequests::remoteFileCtrlRequest(Channel channel, int a, int b, int c, int d) {
    if (inWrappedMode(channel)) return -1;
    // This request carries the channel's data type, while remoteFileCtrlRequest2 carries its
    // playback stream type. The two are not interchangeable.
    return send(channel, kCmdFileCtrl, fileCtrlBody(channel->getDataType(), a, b, c, d));
}

int DataChannelRequests::remoteFileCtrlRequest2(Channel channel, int a, int b, int c, int d) {
    if (inWrappedMode(channel)) return -1;
    return send(channel, kCmdFileCtrl2,
                fileCtrl2Body(channel->getPlayBackStreamType(), a, b, c, d));
}

int DataChannelRequests::getPlayBackVersion(Channel channel) {
    if (inWrappedMode(channel)) return -1;
    // The request has no body on either path. A channel with an encryption type sends it through
    // sendData2; with type 0 the packet is built here and goes out through sendDsData.
    if (channel->getDevEncType() != 0) return channel->sendData2(kCmdPlayBackVersion, nullptr, 0);
    sp<ABuffer> packet;
    if (packetOWSP(&packet, 0, kCmdPlayBackVersion, nullptr, 0) < 0) return -1;
    return channel->sendDsData(packet);
}

int DataChannelRequests::panoFileDownload(Channel channel, const char* name) {
    return send(channel, kCmdPanoFileDownload, panoFileDownloadBody(textOf(name)));
}

int DataChannelRequests::sendAudioData(Channel channel, int stamp, const signed char* audio,
                                       unsigned long length) {
    if (inWrappedMode(channel) || audio == nullptr) return -1;
    // The info TLV goes first and holds the channel number and stamp for the audio TLV behind it
    // in the same packet.
    const RequestBody info = talkAudioInfoBody(channel->getChannelNO(), stamp);
    return sendTwoTlvs(channel, kCmdTalkAudioInfo, info.data(), info.size(), kCmdTalkAudioData,
                       audio, length);
}

int DataChannelRequests::sendAudioDataByManu(Channel channel, const signed char* manu,
                                             unsigned long manuLength, const signed char* audio,
                                             unsigned long length) {
    // Both buffers are required, since both are copied into the packet.
    if (inWrappedMode(channel) || manu == nullptr || audio == nullptr) return -1;
    return sendTwoTlvs(channel, kCmdTalkManuData, manu, manuLength, kCmdTalkManuAudio, audio,
                       length);
}

int DataChannelRequests::sendTalkOfVideoData(Channel channel, int, int isIFrame, const char* data,
                                             int length) {
    // An empty frame returns 0 before a sequence number is taken, so it leaves no hole in the
    // numbering. The test also keeps a negative length from becoming a huge size_t.
    if (data == nullptr || length <= 0) return 0;
    channel->sendVideoToBuff(channel->nextAppVideoSeq(), isIFrame != 0,
                             static_cast<uint32_t>(getTodayMillis()),
                             reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return 0;
}

int DataChannelRequests::sendTalkOfAudioData(Channel channel, const char* data, int length) {
    // The same rule as for video: nothing to send is no error and uses up no number.
    if (data == nullptr || length <= 0) return 0;
    channel->sendAudioToBuff(channel->nextAppAudioSeq(), static_cast<uint32_t>(getTodayMillis()),
                             reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return 0;
}

int DataChannelRequests::privateProtocolReq(Channel channel, const char*, int length) {
    // Checked before the length, so an oversized request on a channel of type 0 gives -200, not
    // -300.
    if (channel->getDevEncType() == 0) return -200;
    if (length > kMaxPrivateRequest) {
        netLog("DataChannelIOCtrl", "privateProtocolReq is too big to 2048,is  = %d", length);
        return -300;
    }
    return -1;
}

std::vector<std::string> DataChannelRequests::binaryLines(const uint8_t* data, int length,
                                                          int perLine) {
    std::vector<std::string> lines;
    if (data == nullptr) return lines;
    std::string line;
    for (int i = 0; i < length; ++i) {
        char group[4];
        snprintf(group, sizeof group, "%02X ", data[i]);
        line += group;
        if (i % 16 + 1 == perLine) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

void DataChannelRequests::_psrs_printfBinary(const uint8_t* data, int length, int perLine) {
    for (const std::string& line : binaryLines(data, length, perLine))
        netLog("DataChannelIOCtrl", "%s", line.c_str());
}

// Local time since midnight in milliseconds: 01:02:03.450 gives 3723 * 1000 + 450 = 3,723,450. The
// value fits the 32-bit stamp, falls back to 0 at midnight and jumps when the local clock is
// changed, so it is no measure of elapsed time.
int64_t DataChannelRequests::getTodayMillis() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    // Talk frames may come from any thread. localtime_r fills the caller's own struct, where
    // localtime would share one between threads.
    localtime_r(&seconds, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + now.tv_usec / 1000;
}

}  // namespace mirado
