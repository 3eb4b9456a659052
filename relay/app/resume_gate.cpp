/*
 * Sorts messages by their first two body bytes and decides from that what may pass after a
 * reconnect. remember() only stores headers and admit() only reads and clears the waiting flag, so
 * the caller needs both for a message.
 */
#include "relay/app/resume_gate.h"

bool ResumeGate::isAvcSequenceHeader(RtmpMessageType type, ByteView body) {
    // In FLV, 0x17 is a key frame (1) in AVC (7), and a second byte of 0 marks the sequence
    // header.
    return type == kRtmpVideo && body.size() > 1 && body[0] == 0x17 && body[1] == 0x00;
}

bool ResumeGate::isAacSequenceHeader(RtmpMessageType type, ByteView body) {
    return type == kRtmpAudio && body.size() > 1 && (body[0] >> 4) == 10 && body[1] == 0x00;
}

bool ResumeGate::isKeySlice(RtmpMessageType type, ByteView body) {
    return type == kRtmpVideo && body.size() > 1 && body[0] == 0x17 && body[1] == 0x01;
}

void ResumeGate::remember(RtmpMessageType type, ByteView body) {
    if (isAvcSequenceHeader(type, body)) avcHeader_.assign(body.begin(), body.end());
    if (isAacSequenceHeader(type, body)) aacHeader_.assign(body.begin(), body.end());
}

bool ResumeGate::admit(RtmpMessageType type, ByteView body) {
    if (!awaitingKeyFrame_) return true;
    if (isKeySlice(type, body)) {
        awaitingKeyFrame_ = false;
        return true;
    }
    return isAvcSequenceHeader(type, body) || isAacSequenceHeader(type, body);
}
