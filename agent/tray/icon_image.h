// Icon files (the Windows/macOS .ico layout with one 32-bit image) to plain
// pixels, and plain pixels to such a file. The status item's images are kept
// in that form; the desktop backend decodes them for the panel.
//
// Plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brevalt::tray {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel

    // The pixel at (x, y) as 0xRRGGBBAA.
    std::uint32_t pixel(int x, int y) const;
};

// The first image of an icon file, when it is a 32-bit bitmap entry whose
// sizes agree with the bytes; nothing otherwise (a PNG entry, a cut file,
// sizes that run past the end).
std::optional<RgbaImage> decodeIconFile(const std::vector<std::uint8_t>& file);

// An icon file with one 32-bit bitmap image and its transparency mask.
// Width and height must lie from 1 to 256.
std::vector<std::uint8_t> encodeIconFile(const RgbaImage& image);

}  // namespace brevalt::tray
