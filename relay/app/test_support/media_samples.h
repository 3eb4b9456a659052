// A few seconds of real H.264 and AAC, made by ffmpeg for the relay's tests:
// video frames as Annex B buffers with 4-byte start codes (SPS and PPS ahead
// of each key frame, as cameras send them), audio as ADTS frames. Tests
// only; needs ffmpeg with libx264.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MediaSamples {
    std::vector<std::vector<uint8_t>> videoFrames;  // 25 frames a second
    std::vector<std::vector<uint8_t>> audioFrames;  // 1024 samples each
    int audioRate = 8000;
};

// `seconds` of a 320x240 test picture (a key frame each second) and a tone
// at `audioRate` Hz (mono at 8 kHz, stereo otherwise), made in `folder`.
// Empty when ffmpeg failed.
MediaSamples makeMediaSamples(const std::string& folder, int seconds, int audioRate = 8000);

// The NAL units of an Annex B stream (3- or 4-byte start codes), without
// their start codes.
std::vector<std::vector<uint8_t>> annexBNalUnits(const std::vector<uint8_t>& stream);
