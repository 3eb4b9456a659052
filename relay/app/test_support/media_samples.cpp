/*
 * Runs ffmpeg once to encode a test picture and a tone into two files, then reads both back and
 * cuts them into frames. The H.264 stream is split at its start codes and regrouped so that each
 * buffer ends with a picture slice. The AAC stream is walked header by header, using the length
 * each ADTS header carries.
 */
#include "relay/app/test_support/media_samples.h"

#include <fstream>
#include <iterator>

#include "common/test_support/child_program.h"

namespace {

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<std::vector<uint8_t>> annexBNalUnits(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;  // first byte after each start code
    // Adding 3 to i, rather than subtracting it from the size, keeps streams shorter than a start
    // code from wrapping the unsigned bound.
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next 3-byte code begins. In 00 00 00 01 67 00 00 00 01 68 the
        // starts are 4 and 9, so the first end is 6; trimming the zero at 5 leaves just 67.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0) --end;  // a 4-byte code's zero
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

MediaSamples makeMediaSamples(const std::string& folder, int seconds, int audioRate) {
    const std::string video = folder + "/sample.h264";
    const std::string audio = folder + "/sample.aac";
    const std::string duration = std::to_string(seconds);
    const std::string channels = audioRate == 8000 ? "1" : "2";
    int status = 0;
    brevalt::runShell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " + duration +
                 " -c:v libx264 -profile:v baseline -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + video +
                 " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(audioRate) +
                 " -t " + duration + " -map 1:a -c:a aac -ac " + channels + " -f adts " + audio,
             &status);
    MediaSamples samples;
    // The lists are still empty here, which is how callers notice the failure.
    if (status != 0) return samples;
    samples.audioRate = audioRate;
    std::vector<uint8_t> frame;
    for (const auto& nal : annexBNalUnits(readAll(video))) {
        frame.insert(frame.end(), {0, 0, 0, 1});
        frame.insert(frame.end(), nal.begin(), nal.end());
        const int type = nal.empty() ? 0 : nal[0] & 0x1F;
        // Types 1 and 5 are coded slices and close the buffer; SPS, PPS and other units before
        // them stay in it and travel with that slice. The clear() gives the moved-from vector a
        // known empty state.
        if (type == 1 || type == 5) samples.videoFrames.push_back(std::move(frame)), frame.clear();
    }
    const std::vector<uint8_t> adts = readAll(audio);
    for (size_t at = 0; at + 7 <= adts.size();) {
        // The 13-bit frame length, header included, spans three bytes: 2 bits, 8 bits, 3 bits.
        // Bytes 0x10 and 0x60 after two zero bits give 128 + 3 = 131.
        const size_t length = (static_cast<size_t>(adts[at + 3] & 3) << 11) |
                              (static_cast<size_t>(adts[at + 4]) << 3) | (adts[at + 5] >> 5);
        // A length below the 7-byte header could stall the loop (0 would never advance), and a
        // frame cut off by the end of the file is dropped.
        if (length < 7 || at + length > adts.size()) break;
        samples.audioFrames.emplace_back(adts.begin() + static_cast<std::ptrdiff_t>(at),
                                         adts.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return samples;
}
