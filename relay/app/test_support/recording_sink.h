// A message sink for the frame path's tests: records every message and can
// be told to fail sends of a type. Tests only; one thread.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "relay/app/rtmp_message_sink.h"

struct RecordedMessage {
    RtmpMessageType type;
    uint32_t timestamp;
    Bytes body;
};

class RecordingSink : public RtmpMessageSink {
  public:
    bool sendMessage(RtmpMessageType type, uint32_t timestamp, ByteView body) override {
        if (failing.count(type) != 0) return false;
        messages.push_back({type, timestamp, Bytes(body.begin(), body.end())});
        return true;
    }

    std::vector<RecordedMessage> messages;
    std::set<RtmpMessageType> failing;
};
