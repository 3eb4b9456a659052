// DataChannelIOCtrl: a data channel's stream parser. It is the channel's
// OWSPParser: the reading loop reads the camera's bytes into its buffer, and
// each whole packet becomes listener calls: video and audio frames (behind
// an I-frame gate, with a frame-index gap check and the stream time), stream
// formats, keep-alive replies, playback and file replies, the camera's close
// notice and the talk reply in JSON.
//
// Every TLV is checked against its record's minimum length before a field is
// read; a shorter one is logged and skipped. Texts from the camera are copied
// into terminated buffers and JSON is parsed with its length.
//
// Threads: everything but setOnDataChannelListener runs on the owning
// channel's looper thread, never under the channel's state lock, so the
// listener may call back into its channel. setOnDataChannelListener may be
// called from any thread; the change takes effect at the next packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/foundation/ref_base.h"
#include "relay/p2p/data_channel_listener.h"
#include "relay/p2p/owsp_packet.h"
#include "relay/p2p/owsp_parser.h"

namespace mirado {

class DataChannel;

// What the parser needs from the channel that owns it.
class StreamOwner {
  public:
    // The camera closed the connection with code: no reconnect, code reported.
    virtual void SetDevDisconn(bool closed, int code) = 0;
    // A talk reply restarts the numbering of the app stream.
    virtual void clearAppSequences() = 0;

  protected:
    virtual ~StreamOwner() = default;
};

// Audio codec values of a talk reply.
constexpr int kTalkCodecAac = 31270;
constexpr int kTalkCodecG711A = 31257;
constexpr int kTalkCodecG711U = 31269;

class DataChannelIOCtrl : public RefBase, public OWSPParser {
  public:
    DataChannelIOCtrl(OnDataChannelListener* listener, unsigned id, StreamOwner* channel);
    DataChannelIOCtrl(const DataChannelIOCtrl&) = delete;
    DataChannelIOCtrl& operator=(const DataChannelIOCtrl&) = delete;

    // Stores the listener; the next packet re-announces the stored stream
    // format to it and waits for an I-frame again.
    void setOnDataChannelListener(OnDataChannelListener* listener);
    // The device id (for the gap rule of some cameras) and data type (1:
    // audio only) of the channel; set with the channel's metadata.
    void setStreamInfo(const char* deviceId, int dataType);

    // Calls the listener's onAVStreamFormat and stores up to 40 bytes.
    void onAVStreamFormat(const void* format, unsigned length);
    const _TLV_V_StreamDataFormat& streamFormat() const { return format_; }
    // Stores up to 40 bytes as the stream format without telling anyone.
    void storeStreamFormat(const void* format, unsigned length);

    // A login was taken: the buffer is emptied and video waits for a new
    // I-frame, with no frame index remembered from the old connection.
    void resetForLogin();
    // Empties the buffer because it is full; video must restart with an
    // I-frame.
    int resetDataBuffer() override;

    // Whether an I-frame has arrived since the last login or buffer reset.
    bool iFrameSeen() const { return iFrameSeen_; }

    void setPlayBackStreamType(int type) { playBackStreamType_ = type; }
    int getPlayBackStreamType() const { return playBackStreamType_; }

    // Talk-back frames for the camera, stamped with the local time of day
    // and the channel's next app sequence number and queued on the channel
    // (sent from its looper). Return 0. Any thread.
    int sendTalkOfVideoData(sp<DataChannel>& channel, int, int isIFrame, const char* data,
                            int length);
    int sendTalkOfAudioData(sp<DataChannel>& channel, const char* data, int length);

    // The talk reply carried in TLV 14856 (after its first 4 bytes): 1
    // success, -1 failure, -2 not a talk reply (the TLV goes on raw).
    int parseAppJsonForTalk(const char* text, size_t length);

  protected:
    ~DataChannelIOCtrl() override = default;
    int onParse(uint8_t* packet, uint32_t length) override;

  private:
    struct Frame {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
    };
    struct Packet {
        uint8_t audioInfo[8] = {};
        Frame audio;
        Frame video;
        bool videoIsI = false;
        Frame manu;
    };

    // One non-frame TLV of a packet.
    void onTlv(OnDataChannelListener* l, uint16_t type, uint8_t* value, uint16_t length,
               Packet& packet);
    // One frame TLV, running to the packet's end.
    void onFrameTlv(uint16_t type, const uint8_t* value, uint32_t length, Packet& packet);
    void deliver(OnDataChannelListener* l, Packet& packet);
    void dropFragment();
    uint32_t streamTime(uint8_t kind, uint16_t days, uint32_t stamp) const;

    std::atomic<OnDataChannelListener*> listener_;
    std::atomic<bool> listenerChanged_{false};
    const unsigned id_;
    StreamOwner* const channel_;
    std::string deviceId_;
    int dataType_ = 0;
    _TLV_V_StreamDataFormat format_ = {};
    uint8_t videoInfo_[16] = {};
    bool iFrameSeen_ = false;
    bool haveIFrame_ = false;
    uint32_t lastVideoIndex_ = 0;
    std::vector<uint8_t> fragment_;
    uint32_t fragmentSize_ = 0;
    bool fragmentActive_ = false;
    bool fragmentIsI_ = false;
    int playBackStreamType_ = 0;
};

}  // namespace mirado
