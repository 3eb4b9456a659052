// The bodies of the RTMP messages the relay publishes: FLV video and audio
// tags without their tag header, the chunk-size message and the time tag.
// Multi-byte numbers are big-endian. Each body is sized to its input.
//
// Pure functions, callable from any thread. Inputs that cannot be packaged
// give std::nullopt; the caller drops them and logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// RTMP message types and the chunk streams they travel on.
enum RtmpMessageType : uint8_t {
    kRtmpChunkSize = 1,
    kRtmpAudio = 8,
    kRtmpVideo = 9,
    kRtmpData = 18,
};
inline constexpr int kControlChunkStream = 2;
inline constexpr int kMediaChunkStream = 4;

// The 32-bit size.
Bytes chunkSizeBody(uint32_t size);

// AVCDecoderConfigurationRecord behind 17 00 00 00 00: profile,
// compatibility and level from the SPS's bytes 1 to 3, one SPS, one PPS,
// both with their NAL header byte. Nothing when the SPS is shorter than 4
// bytes, the PPS is empty or either is longer than 65535 bytes.
std::optional<Bytes> avcSequenceHeaderBody(ByteView sps, ByteView pps);

// 17 (key slice) or 27, 01, composition time 0, the 32-bit NAL length, the
// NAL unit (header byte included, no start code).
Bytes videoNalBody(ByteView nal, bool keySlice);

// 7E (G.711, rate index 3, 16-bit, mono) and the frame as received.
Bytes g711Body(ByteView frame);

// AF 00 and the AudioSpecificConfig: AAC LC at 16 kHz with two channels
// (14 10), or at 8 kHz with one channel (15 88).
Bytes aacSequenceHeaderBody(bool sixteenKilohertz);

// The ADTS header of one AAC frame checked: sync word, layer 0, a header of
// 7 bytes (9 with a CRC) and a frame length from the header to the frame's
// size. Gives the header's length and the frame length it states.
struct AdtsHeader {
    size_t headerLength;
    size_t frameLength;
};
std::optional<AdtsHeader> parseAdtsHeader(ByteView frame);

// The audio messages of one AAC buffer from the camera, in order: for each
// ADTS frame back to back in it, AF 01 and the raw AAC data after its header,
// up to the frame length the header states. A buffer that does not begin
// with the ADTS sync word holds raw AAC and gives AF 01 and the whole buffer.
// Frames with nothing after their header are skipped; a header that does not
// check ends the buffer there, as do bytes after the last whole frame that
// begin no header. None for an empty buffer or one whose first header does
// not check.
std::vector<Bytes> aacFrameBodies(ByteView buffer);

// The data message that carries the wall-clock time tag: "@setDataFrame",
// "onMetaData" and an object with the one property "KeyFrameUnixTime", a
// string of the value's decimal digits.
Bytes timeTagBody(uint64_t unixTimeMs);
