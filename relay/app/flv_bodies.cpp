#include "relay/app/flv_bodies.h"

#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxParameterSet = 0xFFFF;

// Keeps only the low 16 bits, so 0x10000 would be written as 00 00; lengths must be checked before
// they get here.
void putBe16(Bytes* out, size_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void putBe32(Bytes* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

void append(Bytes* out, ByteView bytes) {
    out->insert(out->end(), bytes.begin(), bytes.end());
}

// An AMF string or property name without its type marker: 16-bit length and
// the bytes, no terminator.
void putAmfString(Bytes* out, std::string_view text) {
    putBe16(out, text.size());
    out->insert(out->end(), text.begin(), text.end());
}

}  // namespace

Bytes chunkSizeBody(uint32_t size) {
    Bytes body;
    putBe32(&body, size);
    return body;
}

std::optional<Bytes> avcSequenceHeaderBody(ByteView sps, ByteView pps) {
    if (sps.size() < 4 || pps.empty() || sps.size() > kMaxParameterSet ||
        pps.size() > kMaxParameterSet) {
        return std::nullopt;
    }
    // 0xFF announces 4-byte NAL lengths, which is the width videoNalBody writes, so the two must
    // change together. 0xE1 states one SPS.
    Bytes body = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    // The 16 covers the 11 bytes above, two 2-byte lengths and the PPS count.
    body.reserve(16 + sps.size() + pps.size());
    putBe16(&body, sps.size());
    append(&body, sps);
    body.push_back(0x01);
    putBe16(&body, pps.size());
    append(&body, pps);
    return body;
}

Bytes videoNalBody(ByteView nal, bool keySlice) {
    Bytes body = {static_cast<uint8_t>(keySlice ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    body.reserve(9 + nal.size());
    putBe32(&body, static_cast<uint32_t>(nal.size()));
    append(&body, nal);
    return body;
}

Bytes g711Body(ByteView frame) {
    Bytes body = {0x7E};
    body.reserve(1 + frame.size());
    append(&body, frame);
    return body;
}

Bytes aacSequenceHeaderBody(bool sixteenKilohertz) {
    if (sixteenKilohertz) return {0xAF, 0x00, 0x14, 0x10};
    return {0xAF, 0x00, 0x15, 0x88};
}

std::optional<AdtsHeader> parseAdtsHeader(ByteView frame) {
    if (frame.size() < 7) return std::nullopt;
    if (frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0) return std::nullopt;  // sync, layer 0
    const bool withCrc = (frame[1] & 0x01) == 0;
    const size_t headerLength = withCrc ? 9 : 7;
    const size_t frameLength = (static_cast<size_t>(frame[3] & 0x03) << 11) |
                               (static_cast<size_t>(frame[4]) << 3) | (frame[5] >> 5);
    if (frameLength < headerLength || frameLength > frame.size()) return std::nullopt;
    return AdtsHeader{headerLength, frameLength};
}

namespace {

bool beginsWithAdtsSync(ByteView buffer) {
    return buffer.size() >= 2 && buffer[0] == 0xFF && (buffer[1] & 0xF0) == 0xF0;
}

}  // namespace

std::vector<Bytes> aacFrameBodies(ByteView buffer) {
    std::vector<Bytes> bodies;
    if (buffer.empty()) return bodies;
    if (!beginsWithAdtsSync(buffer)) {
        // Raw AAC: cutting a header it does not have would lose real audio.
        Bytes body = {0xAF, 0x01};
        append(&body, buffer);
        bodies.push_back(std::move(body));
        return bodies;
    }
    while (beginsWithAdtsSync(buffer)) {
        const auto header = parseAdtsHeader(buffer);
        if (!header) break;
        if (header->frameLength > header->headerLength) {
            Bytes body = {0xAF, 0x01};
            append(&body, buffer.subspan(header->headerLength,
                                         header->frameLength - header->headerLength));
            bodies.push_back(std::move(body));
        }
        buffer = buffer.subspan(header->frameLength);
    }
    return bodies;
}

Bytes timeTagBody(uint64_t unixTimeMs) {
    Bytes body;
    body.push_back(0x02);
    putAmfString(&body, "@setDataFrame");
    body.push_back(0x02);
    putAmfString(&body, "onMetaData");
    // Marker 03 opens the object. A property name carries no marker, while its string value has
    // its own 02.
    body.push_back(0x03);
    putAmfString(&body, "KeyFrameUnixTime");
    body.push_back(0x02);
    putAmfString(&body, std::to_string(unixTimeMs));
    putAmfString(&body, "");
    body.push_back(0x09);
    return body;
}
