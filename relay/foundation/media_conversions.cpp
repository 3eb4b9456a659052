/*
 * Translates codec configuration between the binary records a MetaData holds and the start-code
 * buffers an AMessage holds, and copies the plain values across by key and name. From metadata,
 * codecDataToMessage picks one configuration kind and the parsers rewrite its length-prefixed
 * units behind start codes. From a message, splitUnits undoes that and makeAvcc or makeEsds builds
 * the record again. Missing values are reported or skipped, and the rest of the conversion carries
 * on.
 */
#include "relay/foundation/media_conversions.h"

#include <cstring>
#include <vector>

#include "relay/foundation/a_buffer.h"
#include "relay/foundation/a_string.h"
#include "relay/foundation/byte_order.h"
#include "relay/foundation/esds.h"
#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {

// Tag and source name passed to the log and to the check reports.
constexpr char kTag[] = "Utils";
constexpr char kSource[] = "libstagefright/Utils";
// The four-byte form is the one written here; splitUnits also accepts the three-byte one.
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

using Bytes = std::vector<uint8_t>;

// Reads the fields of a configuration record in order and fails, instead of reading
// past the end, when the record is shorter than its counts say.
class RecordReader {
  public:
    // The reader borrows the bytes, so the record must outlive it.
    RecordReader(const void* data, size_t size)
        : mData(static_cast<const uint8_t*>(data)), mSize(size) {}

    bool skip(size_t n) {
        // mPos never exceeds mSize, so the subtraction can't wrap. Testing mPos + n > mSize
        // instead could overflow for a huge n and let it pass.
        if (n > mSize - mPos) return false;
        mPos += n;
        return true;
    }
    bool u8(uint8_t* out) {
        if (mPos >= mSize) return false;
        *out = mData[mPos++];
        return true;
    }
    bool u16(uint16_t* out) {
        // Both bytes must be present: with one byte left the read fails and the position stays
        // where it was.
        if (2 > mSize - mPos) return false;
        *out = U16_AT(mData + mPos);
        mPos += 2;
        return true;
    }
    // A unit of `length` bytes appended to out behind a start code.
    bool unit(size_t length, Bytes* out) {
        // The length is tested before anything is appended, so a failing unit adds nothing, though
        // units read earlier stay in out. The two bytes 67 42 come out as 00 00 00 01 67 42. A
        // length of 0 succeeds and adds a bare start code.
        if (length > mSize - mPos) return false;
        out->insert(out->end(), kStartCode, kStartCode + sizeof kStartCode);
        out->insert(out->end(), mData + mPos, mData + mPos + length);
        mPos += length;
        return true;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// SPS (csd-0) and PPS (csd-1) of an AVC configuration record.
bool parseAvcc(const void* data, size_t size, Bytes* sps, Bytes* pps) {
    RecordReader r(data, size);
    uint8_t version, count;
    // Byte 0 is the version. The next four hold profile, compatibility, level and the length size,
    // which the start-code form has no use for, and byte 5 holds the SPS count.
    if (!r.u8(&version) || version != 1 || !r.skip(4) || !r.u8(&count)) return false;
    // The SPS count is in the low five bits and the upper three are reserved ones: 0xe1 means one
    // SPS.
    for (int i = 0; i < (count & 0x1f); ++i) {
        uint16_t length;
        if (!r.u16(&length) || !r.unit(length, sps)) return false;
    }
    // The PPS count uses its whole byte, so it isn't masked.
    if (!r.u8(&count)) return false;
    for (int i = 0; i < count; ++i) {
        uint16_t length;
        if (!r.u16(&length) || !r.unit(length, pps)) return false;
    }
    return true;
}

// Every parameter set of an HEVC configuration record, in order (csd-0).
bool parseHvcc(const void* data, size_t size, Bytes* units) {
    RecordReader r(data, size);
    uint8_t version, arrays;
    // One version byte and 21 skipped bytes put the array count at byte 22.
    if (!r.u8(&version) || version != 1 || !r.skip(21) || !r.u8(&arrays)) return false;
    for (int i = 0; i < arrays; ++i) {
        uint16_t count;
        // The skipped byte gives the type of the array's units. It isn't needed, because each unit
        // carries its type in its own header.
        if (!r.skip(1) || !r.u16(&count)) return false;
        for (int k = 0; k < count; ++k) {
            uint16_t length;
            if (!r.u16(&length) || !r.unit(length, units)) return false;
        }
    }
    return true;
}

void setBuffer(const sp<AMessage>& msg, const char* name, const void* data, size_t size) {
    msg->setBuffer(name, ABuffer::CreateAsCopy(data, size));
}

void setBuffer(const sp<AMessage>& msg, const char* name, const Bytes& bytes) {
    setBuffer(msg, name, bytes.data(), bytes.size());
}

// The line is a parameter because __LINE__ has to expand at the caller; taken in here it would
// name the same line for every missing value.
void reportMissing(int line, const char* condition) {
    reportCheckFailed(kTag, kSource, line, condition);
}

// The units of a start-code stream ("00 00 01" or "00 00 00 01" before each).
std::vector<Bytes> splitUnits(const uint8_t* data, size_t size) {
    // Bytes before the first start code are dropped, and a stream without one gives no units.
    // Example: 00 00 00 01 67 42 00 00 01 68 matches at offset 1, opening a unit at 4, and again
    // at 6, closing 67 42; the rest, 68, is added after the loop.
    std::vector<Bytes> units;
    size_t i = 0;
    auto startCodeAt = [&](size_t at) {
        // The bound comes first, so the three reads stay inside the data.
        return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
    };
    // SIZE_MAX means that no unit has been opened yet.
    size_t begin = SIZE_MAX;
    while (i < size) {
        if (startCodeAt(i)) {
            if (begin != SIZE_MAX) {
                size_t end = i;
                // A match is found on the last three bytes of a four-byte start code, so its
                // leading zero still lies at the end of the preceding unit. One zero at most is
                // removed, and none from an empty unit.
                if (end > begin && data[end - 1] == 0) --end;  // the four-byte form
                units.emplace_back(data + begin, data + end);
            }
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it and is closed by the end of the data. A start code
    // with nothing behind it adds no unit here.
    if (begin != SIZE_MAX && begin < size) units.emplace_back(data + begin, data + size);
    return units;
}

// Big-endian, as U16_AT reads it back. Only the low 16 bits are kept, so callers must reject
// larger values first.
void appendU16(Bytes* out, size_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

// An AVC configuration record from SPS and PPS in start-code form; empty when there is
// no SPS or a unit does not fit its 16-bit length.
Bytes makeAvcc(const sp<ABuffer>& csd0, const sp<ABuffer>& csd1) {
    const std::vector<Bytes> sps = splitUnits(csd0->data(), csd0->size());
    const std::vector<Bytes> pps = splitUnits(csd1->data(), csd1->size());
    // The header below copies bytes 1 to 3 of the first SPS, hence the minimum of four bytes. The
    // limits 31 and 255 are what the 5-bit and 8-bit count fields can hold. Having no PPS is
    // allowed and writes a count of 0.
    if (sps.empty() || sps[0].size() < 4 || sps.size() > 31 || pps.size() > 255) return {};
    // Version, then profile, compatibility and level from the first SPS. 0xff is six reserved ones
    // and a length size of four bytes, stored as 3. 0xe0 sets the three reserved bits above the
    // count, so one SPS gives 0xe1.
    Bytes out = {1, sps[0][1], sps[0][2], sps[0][3], 0xff, static_cast<uint8_t>(0xe0 | sps.size())};
    for (const Bytes& unit : sps) {
        if (unit.size() > 0xffff) return {};
        appendU16(&out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    out.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes& unit : pps) {
        if (unit.size() > 0xffff) return {};
        appendU16(&out, unit.size());
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// A descriptor header: the tag and the size in 7-bit groups, most significant first.
void appendDescriptorHeader(Bytes* out, uint8_t tag, size_t size) {
    out->push_back(tag);
    uint8_t groups[5];
    int n = 0;
    // The groups are collected lowest first and written in reverse, with the top bit set on each
    // but the last. A size of 200 gives the groups 0x48 and 1, written as 81 48. The do loop makes
    // a size of 0 still write one byte. Five groups carry 35 bits.
    do {
        groups[n++] = static_cast<uint8_t>(size & 0x7f);
        size >>= 7;
    } while (size && n < 5);
    while (n-- > 0) out->push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
}

// An esds descriptor around AAC decoder-specific information.
Bytes makeEsds(const sp<ABuffer>& csd0) {
    // Built from the inside out, because each header states the size of its finished content. For
    // two bytes of input, tag 5 takes 4 bytes, the decoder configuration 13 + 4 = 17, its tag 4
    // wrapper 19, the body 3 + 19 + 3 = 25, and the result 27.
    Bytes specific;
    appendDescriptorHeader(&specific, 5, csd0->size());
    specific.insert(specific.end(), csd0->data(), csd0->data() + csd0->size());

    // Object type 0x40 (MPEG-4 audio), stream type audio, then buffer size and bit rates
    // left 0: the decoder-specific bytes are what readers of this descriptor need.
    Bytes config = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    config.insert(config.end(), specific.begin(), specific.end());
    Bytes decoder;
    appendDescriptorHeader(&decoder, 4, config.size());
    decoder.insert(decoder.end(), config.begin(), config.end());

    Bytes body = {0, 0, 0};  // stream id 0, no flags
    body.insert(body.end(), decoder.begin(), decoder.end());
    // A complete descriptor already: tag 6, size 1, and one byte with the value 2.
    const uint8_t slConfig[] = {6, 1, 2};
    body.insert(body.end(), slConfig, slConfig + sizeof slConfig);
    Bytes out;
    appendDescriptorHeader(&out, 3, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Pairs a metadata key with the message name of the same value. One table serves both directions,
// so an entry added to it is converted both ways.
struct Int32Name {
    uint32_t key;
    const char* name;
};

// Values copied one to one both ways, audio and video apart.
constexpr Int32Name kAudioValues[] = {{kKeyChannelMask, "channel-mask"},
                                      {kKeyEncoderDelay, "encoder-delay"},
                                      {kKeyEncoderPadding, "encoder-padding"},
                                      {kKeyIsADTS, "is-adts"}};
constexpr Int32Name kVideoValues[] = {{kKeySARWidth, "sar-width"},
                                      {kKeySARHeight, "sar-height"},
                                      {kKeyColorFormat, "color-format"},
                                      {kKeyRotation, "rotation-degrees"}};

// The array is taken by reference so that N is deduced from the table. Values the source lacks are
// skipped without a report.
template <size_t N>
void copyToMessage(const sp<MetaData>& meta, const sp<AMessage>& msg, const Int32Name (&names)[N]) {
    for (const Int32Name& n : names) {
        int32_t value;
        if (meta->findInt32(n.key, &value)) msg->setInt32(n.name, value);
    }
}

template <size_t N>
void copyToMeta(const sp<AMessage>& msg, const sp<MetaData>& meta, const Int32Name (&names)[N]) {
    for (const Int32Name& n : names) {
        int32_t value;
        if (msg->findInt32(n.name, &value)) meta->setInt32(n.key, value);
    }
}

// csd-0 and csd-1 from whichever configuration the metadata holds.
status_t codecDataToMessage(const sp<MetaData>& meta, const sp<AMessage>& msg) {
    // The first configuration found wins. A malformed AVC record is logged and the later kinds
    // aren't tried in its place. Metadata with no configuration at all is no error and returns OK.
    uint32_t type;
    const void* data;
    size_t size;
    if (meta->findData(kKeyAVCC, &type, &data, &size)) {
        // Parsed into locals first, so a record that fails halfway leaves no partial buffers in
        // the message.
        Bytes sps, pps;
        if (parseAvcc(data, size, &sps, &pps)) {
            setBuffer(msg, "csd-0", sps);
            setBuffer(msg, "csd-1", pps);
        } else {
            MIR_LOGE(kTag, "malformed AVC configuration record");
        }
    } else if (meta->findData(kKeyHVCC, &type, &data, &size)) {
        Bytes units;
        if (parseHvcc(data, size, &units)) {
            setBuffer(msg, "csd-0", units);
        } else {
            MIR_LOGE(kTag, "malformed HEVC configuration record");
        }
    } else if (meta->findData(kKeyESDS, &type, &data, &size)) {
        ESDS esds(data, size);
        const void* specific;
        size_t specificSize;
        if (esds.getCodecSpecificInfo(&specific, &specificSize) == OK) {
            setBuffer(msg, "csd-0", specific, specificSize);
        }
    } else if (meta->findData(kKeyVorbisInfo, &type, &data, &size)) {
        setBuffer(msg, "csd-0", data, size);
        // Vorbis is the one kind that can fail the conversion, as it needs both headers. By then
        // csd-0 is already in the message.
        if (!meta->findData(kKeyVorbisBooks, &type, &data, &size)) return ERR_BAD_VALUE;
        setBuffer(msg, "csd-1", data, size);
    } else if (meta->findData(kKeyOpusHeader, &type, &data, &size)) {
        setBuffer(msg, "csd-0", data, size);
    }
    return OK;
}

}  // namespace

status_t convertMetaDataToMessage(const sp<MetaData>& meta, sp<AMessage>* format) {
    sp<AMessage> msg = new AMessage;
    const char* mime = nullptr;
    if (meta->findCString(kKeyMIMEType, &mime)) {
        msg->setString("mime", mime);
    } else {
        // mime stays null here, and so the null tests below skip both the audio and the video
        // values.
        reportMissing(__LINE__, "meta->findCString(kKeyMIMEType, &mime)");
    }
    int64_t durationUs;
    if (meta->findInt64(kKeyDuration, &durationUs)) msg->setInt64("durationUs", durationUs);
    int32_t value;
    if (meta->findInt32(kKeyBitRate, &value)) msg->setInt32("bit-rate", value);
    // Written only when set, so a stored 0 and a missing flag look the same in the message.
    if (meta->findInt32(kKeyIsSyncFrame, &value) && value != 0) msg->setInt32("is-sync-frame", 1);

    if (mime && strncasecmp(mime, "audio/", 6) == 0) {
        if (meta->findInt32(kKeyChannelCount, &value)) {
            msg->setInt32("channel-count", value);
        } else {
            // The condition is fixed text for the report and doesn't follow the names of the local
            // variables.
            reportMissing(__LINE__, "meta->findInt32(kKeyChannelCount, &numChannels)");
        }
        if (meta->findInt32(kKeySampleRate, &value)) {
            msg->setInt32("sample-rate", value);
        } else {
            reportMissing(__LINE__, "meta->findInt32(kKeySampleRate, &sampleRate)");
        }
        copyToMessage(meta, msg, kAudioValues);
        // Outside the shared table because it is copied in this direction only, like the bit rate
        // above.
        if (meta->findInt32(kKeyAACProfile, &value)) msg->setInt32("aac-profile", value);
    } else if (mime && strncasecmp(mime, "video/", 6) == 0) {
        int32_t width, height;
        // Width and height go together: if either is missing, neither is set.
        if (meta->findInt32(kKeyWidth, &width) && meta->findInt32(kKeyHeight, &height)) {
            msg->setInt32("width", width);
            msg->setInt32("height", height);
        } else {
            reportMissing(__LINE__, "meta->findInt32(kKeyWidth, &width)");
        }
        copyToMessage(meta, msg, kVideoValues);
        int32_t left, top, right, bottom;
        if (meta->findRect(kKeyCropRect, &left, &top, &right, &bottom)) {
            msg->setRect("crop", left, top, right, bottom);
        }
    }
    if (meta->findInt32(kKeyMaxInputSize, &value)) msg->setInt32("max-input-size", value);

    // The message is handed over whatever the result, so on ERR_BAD_VALUE the caller still gets
    // the values converted so far.
    const status_t result = codecDataToMessage(meta, msg);
    *format = msg;
    return result;
}

// Adds to the caller's metadata: a key set here replaces its old value, and other items stay as
// they were.
void convertMessageToMetaData(const sp<AMessage>& msg, sp<MetaData>& meta) {
    AString mime;
    if (msg->findString("mime", &mime)) {
        meta->setCString(kKeyMIMEType, mime.c_str());
    } else {
        MIR_LOGW(kTag, "did not find mime type");
    }
    int64_t durationUs;
    if (msg->findInt64("durationUs", &durationUs)) meta->setInt64(kKeyDuration, durationUs);
    int32_t value;
    if (msg->findInt32("is-sync-frame", &value) && value != 0) meta->setInt32(kKeyIsSyncFrame, 1);
    if (msg->findInt32("time-scale", &value)) meta->setInt32(kKeyTimeScale, value);

    // Only the first six characters count, in either case, so "Video/avc" is video as well.
    const bool audio = strncasecmp(mime.c_str(), "audio/", 6) == 0;
    const bool video = strncasecmp(mime.c_str(), "video/", 6) == 0;
    if (video) {
        int32_t width, height;
        if (msg->findInt32("width", &width) && msg->findInt32("height", &height)) {
            meta->setInt32(kKeyWidth, width);
            meta->setInt32(kKeyHeight, height);
        } else {
            MIR_LOGW(kTag, "did not find width and/or height");
        }
        copyToMeta(msg, meta, kVideoValues);
        int32_t left, top, right, bottom;
        if (msg->findRect("crop", &left, &top, &right, &bottom)) {
            meta->setRect(kKeyCropRect, left, top, right, bottom);
        }
    } else if (audio) {
        if (msg->findInt32("channel-count", &value)) meta->setInt32(kKeyChannelCount, value);
        if (msg->findInt32("sample-rate", &value)) meta->setInt32(kKeySampleRate, value);
        copyToMeta(msg, meta, kAudioValues);
    }
    if (msg->findInt32("max-input-size", &value)) meta->setInt32(kKeyMaxInputSize, value);

    // A buffer item may be stored without a buffer: such a one counts as missing.
    sp<ABuffer> csd0, csd1;
    if (msg->findBuffer("csd-0", &csd0) && csd0 != nullptr) {
        // Video needs both buffers to build a record, while audio uses csd-0 alone.
        if (video && msg->findBuffer("csd-1", &csd1) && csd1 != nullptr) {
            const Bytes avcc = makeAvcc(csd0, csd1);
            // An empty result means no record could be built, and the key is then left alone. The
            // key doubles as the type tag, which codecDataToMessage reads but doesn't test.
            if (!avcc.empty()) meta->setData(kKeyAVCC, kKeyAVCC, avcc.data(), avcc.size());
        } else if (audio) {
            const Bytes esds = makeEsds(csd0);
            meta->setData(kKeyESDS, kKeyESDS, esds.data(), esds.size());
        }
    }
}

}  // namespace mirado
