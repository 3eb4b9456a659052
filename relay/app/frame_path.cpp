#include "relay/app/frame_path.h"

#include <cstdio>
#include <utility>

#include "relay/app/h264_units.h"
#include "relay/app/relay_log.h"

FramePath::FramePath(AudioKind audio, RtmpMessageSink& sink, KeepAliveWatchdog& watchdog,
                     std::function<int64_t()> unixSeconds)
    : audio_(audio), sink_(sink), watchdog_(watchdog), unixSeconds_(std::move(unixSeconds)) {}

int64_t FramePath::runningTime(int64_t timestampMs) {
    if (lastStampMs_ != -1) {
        if (lastStampMs_ - timestampMs > kDayMs / 2) {
            dayOffsetMs_ += kDayMs;  // midnight
        } else if (timestampMs - lastStampMs_ > kDayMs / 2 && dayOffsetMs_ >= kDayMs) {
            // A frame stamped before the midnight just passed (audio and
            // video cross it apart): it belongs to the day before.
            return timestampMs + dayOffsetMs_ - kDayMs;
        }
    }
    lastStampMs_ = timestampMs;
    return timestampMs + dayOffsetMs_;
}

int32_t FramePath::streamTime(int64_t runningMs) const {
    return static_cast<int32_t>(static_cast<uint32_t>(runningMs - firstTimestampMs_));
}

void FramePath::onNewSession() {
    if (firstTimestampMs_ == -1) return;
    newSession_ = true;
    // The new session's stamps are measured against the stream anew.
    lastStampMs_ = -1;
    dayOffsetMs_ = 0;
}

void FramePath::onVideo(ByteView buffer, int64_t stampMs) {
    const int64_t timestampMs = runningTime(stampMs);
    if (firstUnixMs_ == -1) firstUnixMs_ = unixSeconds_() * 1000;
    if (firstTimestampMs_ == -1) firstTimestampMs_ = timestampMs;
    if (newSession_) {
        newSession_ = false;
        firstTimestampMs_ = timestampMs - (static_cast<int64_t>(lastVideoDiff_) + kFrameStepMs);
    }
    const int32_t diff = streamTime(timestampMs);
    lastVideoDiff_ = diff;
    const int64_t step = static_cast<int64_t>(diff) - lastTagDiff_;
    if (step > 1000) {
        const Bytes tag = timeTagBody(static_cast<uint64_t>(firstUnixMs_ + diff));
        if (!sink_.sendMessage(kRtmpData, static_cast<uint32_t>(diff), tag)) {
            RELAY_LOG("SendTimeTag failed !!");
        }
        if (watchdog_.addStreamTime(step) == KeepAliveWatchdog::Verdict::kReport) {
            RELAY_LOG("diff=%d, check aliveSecond=%lld", diff,
                      static_cast<long long>(watchdog_.counterMs()));
        }
        lastTagDiff_ = diff;
    }
    packageVideo(buffer, diff);
    if (audio_ != AudioKind::kG711 && !videoSentAacHeader_ && containsSpsMarker(buffer)) {
        videoSentAacHeader_ = true;
        if (!sendAacSequenceHeader(diff)) RELAY_LOG("SendRtmpAudio failed");
    }
}

void FramePath::packageVideo(ByteView buffer, int32_t diff) {
    while (!buffer.empty()) {
        // The length must lie between 1 and the buffer's size: zero would keep the loop from
        // advancing, and more would overrun the view.
        const size_t length = nextUnitLength(buffer);
        const ByteView nal = nalOfUnit(buffer.first(length));
        buffer = buffer.subspan(length);
        if (nal.empty()) {
            RELAY_LOG("drop malformed video unit of %zu bytes", length);
            continue;
        }
        const NalKind kind = classifyNal(nal[0]);
        switch (kind) {
            case NalKind::kSps:
                sps_.assign(nal.begin(), nal.end());
                break;
            case NalKind::kPps:
                pps_.assign(nal.begin(), nal.end());
                break;
            case NalKind::kKeySlice:
            case NalKind::kSlice:
                // A failed send gives up the rest of the buffer, including any parameter sets
                // further on.
                if (!sink_.sendMessage(kRtmpVideo, static_cast<uint32_t>(diff),
                                       videoNalBody(nal, kind == NalKind::kKeySlice))) {
                    return;
                }
                break;
            case NalKind::kUnrecognized:
                std::printf("not recognize nal_unit_type %d\n", nal[0] & 0x1F);
                break;
            case NalKind::kIgnored:
                break;
        }
        // Checked after each unit, so the sequence header leaves before a slice that follows its
        // SPS and PPS in the same buffer.
        if (!sendSequenceHeaderWhenComplete(diff)) return;
    }
}

// Returns false only when sending fails, and then keeps both sets for another try after a later
// unit. Sets that cannot be packaged are dropped and count as success, so the remaining units
// still go out.
bool FramePath::sendSequenceHeaderWhenComplete(int32_t diff) {
    if (sps_.empty() || pps_.empty()) return true;
    const auto header = avcSequenceHeaderBody(sps_, pps_);
    if (!header) {
        RELAY_LOG("drop parameter sets of %zu and %zu bytes", sps_.size(), pps_.size());
        sps_.clear();
        pps_.clear();
        return true;
    }
    if (!sink_.sendMessage(kRtmpVideo, static_cast<uint32_t>(diff), *header)) return false;
    sps_.clear();
    pps_.clear();
    return true;
}

bool FramePath::sendAacSequenceHeader(int32_t diff) {
    const bool sixteen = audio_ == AudioKind::kAac16k;
    RELAY_LOG("%s", sixteen ? "get aac 16k header" : "get aac 8k header");
    return sink_.sendMessage(kRtmpAudio, static_cast<uint32_t>(diff),
                             aacSequenceHeaderBody(sixteen));
}

void FramePath::onAudio(ByteView frame, int64_t stampMs) {
    if (firstUnixMs_ == -1 || newSession_) return;
    const int32_t diff = streamTime(runningTime(stampMs));
    bool sent = true;
    if (audio_ == AudioKind::kG711) {
        sent = sink_.sendMessage(kRtmpAudio, static_cast<uint32_t>(diff), g711Body(frame));
    } else {
        if (!audioSentAacHeader_) {
            audioSentAacHeader_ = true;
            if (!sendAacSequenceHeader(diff)) RELAY_LOG("SendRtmpAudio failed");
        }
        const std::vector<Bytes> bodies = aacFrameBodies(frame);
        if (bodies.empty()) {
            RELAY_LOG("drop malformed aac frame of %zu bytes", frame.size());
            return;
        }
        for (const Bytes& body : bodies)
            sent = sink_.sendMessage(kRtmpAudio, static_cast<uint32_t>(diff), body) && sent;
    }
    if (!sent) RELAY_LOG("SendRtmpAudio failed");
}
