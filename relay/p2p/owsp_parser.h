// OWSPParser: cuts the byte stream of a camera into whole packets (see
// owsp_packet.h) and hands each to onParse. It finds its way back after
// garbage or a lost position by searching for the next plausible head, and
// takes the 16-byte keep-alive pattern of cameras whose length field says 8
// as one packet, whether it arrives at once or in pieces.
//
// A packet given to onParse lies wholly inside the buffer and is at least 12
// bytes; its length field is size - 4, except the keep-alive pattern (16
// bytes, field 8). Not thread-safe: the owner's one reading thread feeds it.
#pragma once

#include <cstdint>

#include "relay/net/i_parser.h"

namespace mirado {

class OWSPParser : public IParser {
  public:
    OWSPParser() = default;
    explicit OWSPParser(uint32_t capacity) : IParser(capacity) {}
    ~OWSPParser() override = default;

    // How often the stream had to be searched for a head; tests and the
    // fuzz entry read it.
    uint32_t resyncCount() const { return resyncs_; }

    // 0 when the first 12 of length bytes are the start of the keep-alive
    // pattern, else -1.
    static int skipKeepAliveBug(const uint8_t* data, unsigned long length);
    // The resynchronisation search over data[*index..count): on success sets
    // *index to the plausible head and returns 0; otherwise sets *index to
    // where the kept tail begins and returns -1.
    static int findOWSPHead(uint32_t* index, unsigned long capacity, const uint8_t* data,
                            unsigned long count);

  protected:
    // One whole packet; 0 to go on, anything else stops the walk with the
    // packet unconsumed.
    int onParse(uint8_t* packet, uint32_t length) override;
    int handling(uint32_t* consumed, uint32_t* remaining) override;

  private:
    uint32_t resyncs_ = 0;
};

}  // namespace mirado
