// ESDS: the parser of an MPEG-4 elementary stream descriptor ('esds'), which finds the
// object type indication and the codec-specific information inside it. Nothing in the
// relay parses one; it serves the metadata conversions (media_conversions.h).
//
// The constructor copies the bytes and parses them at once. Any shape other than a
// descriptor (tag 3) holding a decoder configuration (tag 4, at least 13 bytes) and, when
// that is longer, decoder-specific information (tag 5), or any size that runs past the
// data, makes InitCheck() return ERROR_MALFORMED (-1007); the getters then return that
// and leave their outs alone. Immutable after construction: any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/foundation/status.h"

namespace mirado {

constexpr status_t ERROR_MALFORMED = -1007;

class ESDS {
  public:
    ESDS(const void* data, size_t size);

    status_t InitCheck() const { return mInitCheck; }
    status_t getObjectTypeIndication(uint8_t* objectTypeIndication) const;
    status_t getCodecSpecificInfo(const void** data, size_t* size) const;

  private:
    enum { kTag_ESDescriptor = 3, kTag_DecoderConfigDescriptor = 4, kTag_DecoderSpecificInfo = 5 };

    status_t parse();
    // Reads the header at `offset` (tag, then the size in 7-bit groups) within `size`
    // bytes; the payload begins at *dataOffset and holds *dataSize bytes.
    status_t skipDescriptorHeader(size_t offset, size_t size, uint8_t* tag, size_t* dataOffset,
                                  size_t* dataSize) const;
    status_t parseESDescriptor(size_t offset, size_t size);
    status_t parseDecoderConfigDescriptor(size_t offset, size_t size);

    std::vector<uint8_t> mData;
    size_t mDecoderSpecificOffset = 0;
    size_t mDecoderSpecificLength = 0;
    uint8_t mObjectTypeIndication = 0;
    // Last, so that the fields parse() fills are initialised before it runs.
    status_t mInitCheck;
};

}  // namespace mirado
