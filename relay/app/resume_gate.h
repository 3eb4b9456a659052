// What a new connection to the media server needs before the stream goes on:
// the last AVC and AAC sequence headers seen (decoders on the server's side
// start from nothing), and then a key frame; video that depends on earlier
// frames, audio and time tags are held back until that key frame.
//
// Pure state, one thread (the publisher's).
#pragma once

#include "relay/app/flv_bodies.h"

class ResumeGate {
  public:
    // Every message on its way out: sequence headers are kept.
    void remember(RtmpMessageType type, ByteView body);
    // A new connection has been made (not the first).
    void reconnected() { awaitingKeyFrame_ = true; }
    // Whether the message may go out now; a key slice opens the gate.
    bool admit(RtmpMessageType type, ByteView body);

    const Bytes& avcHeader() const { return avcHeader_; }
    const Bytes& aacHeader() const { return aacHeader_; }

    static bool isAvcSequenceHeader(RtmpMessageType type, ByteView body);
    static bool isAacSequenceHeader(RtmpMessageType type, ByteView body);
    static bool isKeySlice(RtmpMessageType type, ByteView body);

  private:
    bool awaitingKeyFrame_ = false;
    Bytes avcHeader_;
    Bytes aacHeader_;
};
