// Turns the camera's frames into the RTMP messages of its live stream.
//
// Video buffers (Annex B H.264) become one message per slice and an AVC
// sequence header whenever an SPS and a PPS have both arrived; about once a
// second of stream time a time tag with the wall-clock time goes ahead of a
// buffer's video, and the same step counts the stream time on the keep-alive
// watchdog. Audio becomes G.711 or AAC messages, the AAC sequence header
// ahead of the first frame, one message for each ADTS frame of a buffer and
// raw AAC (a buffer without an ADTS header) as it is; audio before the first
// video frame is dropped.
// Every message carries the stream time: the camera's time stamp minus that
// of the first video frame, as a signed 32-bit number. A camera that stamps
// its frames with the time of day falls back by about a day at midnight;
// such a step (back by more than half a day) counts as the next day, so the
// stream time, the time tags and the watchdog's count run on. Smaller steps
// back are taken as they come (no tag until the stream time is past the
// last tag's again).
//
// Malformed input (a unit without its start code, parameter sets that do not
// fit a sequence header, an AAC frame whose ADTS header does not check) is
// dropped and logged. Not thread-safe: one thread (the data channel's)
// makes every call.
#pragma once

#include <cstdint>
#include <functional>

#include "relay/app/audio_kind.h"
#include "relay/app/flv_bodies.h"
#include "relay/app/keep_alive_watchdog.h"
#include "relay/app/rtmp_message_sink.h"

class FramePath {
  public:
    // `unixSeconds` reads the wall clock (whole seconds since 1970).
    FramePath(AudioKind audio, RtmpMessageSink& sink, KeepAliveWatchdog& watchdog,
              std::function<int64_t()> unixSeconds);
    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

    void onVideo(ByteView buffer, int64_t timestampMs);
    void onAudio(ByteView frame, int64_t timestampMs);

    // The camera connection was made again: its clock may have started
    // anew, so the next video frame continues the stream one frame after the
    // last one sent, and audio waits for it.
    void onNewSession();

    // The wall-clock time of the first video frame in ms, -1 before it.
    int64_t firstUnixMs() const { return firstUnixMs_; }

  private:
    // The camera's stamp on a time that runs on across midnight.
    int64_t runningTime(int64_t timestampMs);
    int32_t streamTime(int64_t runningMs) const;
    void packageVideo(ByteView buffer, int32_t diff);
    bool sendSequenceHeaderWhenComplete(int32_t diff);
    bool sendAacSequenceHeader(int32_t diff);

    const AudioKind audio_;
    RtmpMessageSink& sink_;
    KeepAliveWatchdog& watchdog_;
    const std::function<int64_t()> unixSeconds_;

    static constexpr int32_t kFrameStepMs = 40;
    static constexpr int64_t kDayMs = 86'400'000;

    int64_t lastStampMs_ = -1;  // the latest camera stamp, -1 none this session
    int64_t dayOffsetMs_ = 0;   // added to the stamps of this session

    int64_t firstUnixMs_ = -1;
    int64_t firstTimestampMs_ = -1;
    int32_t lastTagDiff_ = 0;
    int32_t lastVideoDiff_ = 0;
    bool newSession_ = false;
    bool videoSentAacHeader_ = false;
    bool audioSentAacHeader_ = false;
    Bytes sps_;
    Bytes pps_;
};
