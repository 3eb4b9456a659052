// Where the frame path hands its RTMP messages: one message of a type, a
// time stamp and a body, sent on the media chunk stream of the published
// stream. The relay's sink is its connection to the media server; tests
// record the messages.
#pragma once

#include <cstdint>

#include "relay/app/flv_bodies.h"

class RtmpMessageSink {
  public:
    virtual ~RtmpMessageSink() = default;
    // True when the message went out (or was deliberately held back); false
    // when it was lost. Called from one thread at a time.
    virtual bool sendMessage(RtmpMessageType type, uint32_t timestamp, ByteView body) = 0;
};
