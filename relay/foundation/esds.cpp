/*
 * Walks nested descriptors by offset through one private copy of the input. The constructor runs
 * parse(), which passes the outer payload to parseESDescriptor(), and that passes the decoder
 * configuration to parseDecoderConfigDescriptor(). The first failure travels back up and is stored
 * in mInitCheck, which both getters test before they touch their outputs. Offset and remaining
 * size must move together, because the size checks ahead of the reads rely on the pair.
 */
#include "relay/foundation/esds.h"

#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {

constexpr char kTag[] = "ESDS";
// The fixed fields of a decoder configuration before any decoder-specific information.
constexpr size_t kDecoderConfigFixed = 13;

}  // namespace

ESDS::ESDS(const void* data, size_t size)
    : mData(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size),
      mInitCheck(parse()) {}

status_t ESDS::getObjectTypeIndication(uint8_t* objectTypeIndication) const {
    if (mInitCheck == OK) *objectTypeIndication = mObjectTypeIndication;
    return mInitCheck;
}

// The pointer handed out lies inside mData, so it is valid only while this object lives. A
// descriptor without specific information still gives OK, with a size of 0.
status_t ESDS::getCodecSpecificInfo(const void** data, size_t* size) const {
    if (mInitCheck == OK) {
        *data = mData.data() + mDecoderSpecificOffset;
        *size = mDecoderSpecificLength;
    }
    return mInitCheck;
}

status_t ESDS::skipDescriptorHeader(size_t offset, size_t size, uint8_t* tag,
                                    size_t* dataOffset, size_t* dataSize) const {
    if (size == 0) return ERROR_MALFORMED;
    *tag = mData[offset++];
    --size;
    size_t length = 0;
    uint8_t more;
    do {
        if (size == 0) return ERROR_MALFORMED;
        // Four groups of seven bits are the most any descriptor needs; more would only
        // overflow the count.
        if (length > (SIZE_MAX >> 7)) return ERROR_MALFORMED;
        const uint8_t x = mData[offset++];
        --size;
        // The high bit of a byte says that another follows, and the low seven bits are shifted in:
        // 0x81 0x05 gives 1 << 7 | 5 = 133.
        length = length << 7 | (x & 0x7f);
        more = x & 0x80;
    } while (more);
    MIR_LOGV(kTag, "tag=0x%02x data_size=%zu", *tag, length);
    // By now size counts only the bytes after the header, so a payload that passes lies wholly
    // inside its parent.
    if (length > size) return ERROR_MALFORMED;
    *dataOffset = offset;
    *dataSize = length;
    return OK;
}

status_t ESDS::parse() {
    uint8_t tag;
    size_t dataOffset;
    size_t dataSize;
    status_t err = skipDescriptorHeader(0, mData.size(), &tag, &dataOffset, &dataSize);
    if (err != OK) return err;
    if (tag != kTag_ESDescriptor) return ERROR_MALFORMED;
    return parseESDescriptor(dataOffset, dataSize);
}

status_t ESDS::parseESDescriptor(size_t offset, size_t size) {
    if (size < 3) return ERROR_MALFORMED;
    offset += 2;  // the stream id
    size -= 2;
    const uint8_t flags = mData[offset++];
    --size;
    if (flags & 0x80) {  // a dependency id
        if (size < 2) return ERROR_MALFORMED;
        offset += 2;
        size -= 2;
    }
    if (flags & 0x40) {  // a URL: its length, then its bytes
        if (size < 1) return ERROR_MALFORMED;
        const size_t urlLength = mData[offset];
        // The length byte counts too: a URL of 10 bytes needs 11 remaining.
        if (size < 1 + urlLength) return ERROR_MALFORMED;
        offset += 1 + urlLength;
        size -= 1 + urlLength;
    }
    if (flags & 0x20) {  // a clock-reference id, which some writers leave out
        if (size < 2) return ERROR_MALFORMED;
        // The flag promises two bytes, so the decoder configuration tag should come after them. If
        // tag 4 is already here and not two bytes on, the id is taken as absent and nothing is
        // skipped. With 04 11 40 the offset stays; with 04 11 04 the first two bytes are taken as
        // the id.
        const bool configHere = mData[offset] == kTag_DecoderConfigDescriptor;
        const bool configAfter = size > 2 && mData[offset + 2] == kTag_DecoderConfigDescriptor;
        if (configHere && !configAfter) {
            MIR_LOGW(kTag, "Found malformed 'esds' atom, ignoring missing OCR_ES_Id.");
        } else {
            offset += 2;
            size -= 2;
        }
    }
    if (size == 0) return ERROR_MALFORMED;
    uint8_t tag;
    size_t subOffset;
    size_t subSize;
    status_t err = skipDescriptorHeader(offset, size, &tag, &subOffset, &subSize);
    if (err != OK) return err;
    if (tag != kTag_DecoderConfigDescriptor) return ERROR_MALFORMED;
    return parseDecoderConfigDescriptor(subOffset, subSize);
}

status_t ESDS::parseDecoderConfigDescriptor(size_t offset, size_t size) {
    if (size < kDecoderConfigFixed) return ERROR_MALFORMED;
    mObjectTypeIndication = mData[offset];
    offset += kDecoderConfigFixed;
    size -= kDecoderConfigFixed;
    // A configuration of exactly 13 bytes is complete without a nested descriptor.
    if (size == 0) {
        mDecoderSpecificOffset = 0;
        mDecoderSpecificLength = 0;
        return OK;
    }
    uint8_t tag;
    size_t subOffset;
    size_t subSize;
    status_t err = skipDescriptorHeader(offset, size, &tag, &subOffset, &subSize);
    if (err != OK) return err;
    if (tag != kTag_DecoderSpecificInfo) return ERROR_MALFORMED;
    mDecoderSpecificOffset = subOffset;
    mDecoderSpecificLength = subSize;
    return OK;
}

}  // namespace mirado
