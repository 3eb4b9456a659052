/*
 * Translates between RgbaImage and icon files with a 32-bit bitmap. Pixels are turned over on the
 * way, from rows top to bottom in RGBA order to rows bottom to top in BGRA order, and back.
 * Decoding checks the sizes the file states against its length before it touches pixels; encoding
 * appends directory, header, pixels and mask strictly in file order, so the order of its writes is
 * the format.
 */
#include "agent/tray/icon_image.h"

#include <cstddef>

namespace brevalt::tray {
namespace {

// Sizes in bytes. The encoder puts the bitmap right behind the first two, at 6 + 16 = 22.
constexpr size_t kFileHeader = 6;
constexpr size_t kEntry = 16;
constexpr size_t kBitmapHeader = 40;

// Starts at the highest byte: 26 08 (hex) gives 0x08, then 0x0826, which is 2086. There is no
// range check, so the caller must know that `at + size` lies within the file.
std::uint32_t readLe(const std::vector<std::uint8_t>& bytes, size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
    return value;
}

void writeLe(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Each row of the 1-bit mask is padded to whole 32-bit words.
size_t maskRowBytes(int width) {
    // Width 22 gives 4 bytes, width 33 gives 8.
    return static_cast<size_t>((width + 31) / 32) * 4;
}

}  // namespace

// The coordinates are not checked and must lie inside the image. Each byte is widened to 32
// unsigned bits first, since a plain byte would be shifted as a signed int.
std::uint32_t RgbaImage::pixel(int x, int y) const {
    const size_t at =
        (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return (std::uint32_t{rgba[at]} << 24) | (std::uint32_t{rgba[at + 1]} << 16) |
           (std::uint32_t{rgba[at + 2]} << 8) | rgba[at + 3];
}

std::optional<RgbaImage> decodeIconFile(const std::vector<std::uint8_t>& file) {
    if (file.size() < kFileHeader + kEntry) return std::nullopt;
    if (readLe(file, 0, 2) != 0 || readLe(file, 2, 2) != 1 || readLe(file, 4, 2) < 1) {
        return std::nullopt;
    }
    const std::uint32_t size = readLe(file, kFileHeader + 8, 4);
    const std::uint32_t offset = readLe(file, kFileHeader + 12, 4);
    // The offset is tested first so that the subtraction cannot wrap around, and no sum is formed
    // that could overflow. The last test makes the 40 header bytes readable.
    if (offset > file.size() || size > file.size() - offset || size < kBitmapHeader) {
        return std::nullopt;
    }
    if (readLe(file, offset, 4) != kBitmapHeader) return std::nullopt;  // PNG or older header
    const auto width = static_cast<std::int32_t>(readLe(file, offset + 4, 4));
    const auto doubledHeight = static_cast<std::int32_t>(readLe(file, offset + 8, 4));
    const std::uint32_t bitCount = readLe(file, offset + 14, 2);
    const std::uint32_t compression = readLe(file, offset + 16, 4);
    // The stored height counts colour and mask rows together, so 2 to 512 means 1 to 256 pixels.
    // Negative heights are refused here, and the limits keep the pixel data to 256 * 256 * 4
    // bytes.
    if (width < 1 || width > 256 || doubledHeight < 2 || doubledHeight > 512 ||
        doubledHeight % 2 != 0 || bitCount != 32 || compression != 0) {
        return std::nullopt;
    }
    RgbaImage image;
    image.width = width;
    image.height = doubledHeight / 2;
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    // Only the colour data is required; the mask is neither checked nor read, as alpha already
    // tells the transparency. A 22 by 22 image needs 1936 bytes after the header.
    if (size - kBitmapHeader < pixels * 4) return std::nullopt;
    image.rgba.resize(pixels * 4);
    const size_t start = offset + kBitmapHeader;
    // The top row is stored last: at 22 by 22 it begins 21 * 22 * 4 = 1848 bytes after `start`.
    for (int y = 0; y < image.height; ++y) {
        // Bitmap rows run bottom to top, pixels as blue, green, red, alpha.
        const size_t row = start + static_cast<size_t>(image.height - 1 - y) *
                                       static_cast<size_t>(image.width) * 4;
        for (int x = 0; x < image.width; ++x) {
            const size_t from = row + static_cast<size_t>(x) * 4;
            const size_t to = (static_cast<size_t>(y) * static_cast<size_t>(image.width) +
                               static_cast<size_t>(x)) *
                              4;
            image.rgba[to] = file[from + 2];
            image.rgba[to + 1] = file[from + 1];
            image.rgba[to + 2] = file[from];
            image.rgba[to + 3] = file[from + 3];
        }
    }
    return image;
}

// Expects image.rgba to hold width * height * 4 bytes; this is not checked.
std::vector<std::uint8_t> encodeIconFile(const RgbaImage& image) {
    const size_t pixelBytes =
        static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
    const size_t maskBytes = maskRowBytes(image.width) * static_cast<size_t>(image.height);
    const auto bitmapSize = static_cast<std::uint32_t>(kBitmapHeader + pixelBytes + maskBytes);
    std::vector<std::uint8_t> file;
    file.reserve(kFileHeader + kEntry + bitmapSize);
    writeLe(file, 0, 2);  // reserved
    writeLe(file, 1, 2);  // an icon
    writeLe(file, 1, 2);  // one image
    // The size fields are one byte each, and the format writes 256 as 0.
    file.push_back(static_cast<std::uint8_t>(image.width == 256 ? 0 : image.width));
    file.push_back(static_cast<std::uint8_t>(image.height == 256 ? 0 : image.height));
    file.push_back(0);    // no palette
    file.push_back(0);    // reserved
    writeLe(file, 1, 2);  // colour planes
    writeLe(file, 32, 2);
    writeLe(file, bitmapSize, 4);
    writeLe(file, kFileHeader + kEntry, 4);

    writeLe(file, kBitmapHeader, 4);
    writeLe(file, static_cast<std::uint32_t>(image.width), 4);
    writeLe(file, static_cast<std::uint32_t>(image.height * 2), 4);  // colour and mask
    writeLe(file, 1, 2);
    writeLe(file, 32, 2);
    writeLe(file, 0, 4);  // no compression
    writeLe(file, static_cast<std::uint32_t>(pixelBytes + maskBytes), 4);
    // The two resolutions and the two palette counts, which complete the 40 header bytes.
    writeLe(file, 0, 4);
    writeLe(file, 0, 4);
    writeLe(file, 0, 4);
    writeLe(file, 0, 4);
    // Rows need no padding here, as four bytes a pixel already fill whole 32-bit words.
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(image.width) +
                               static_cast<size_t>(x)) *
                              4;
            file.push_back(image.rgba[at + 2]);
            file.push_back(image.rgba[at + 1]);
            file.push_back(image.rgba[at]);
            file.push_back(image.rgba[at + 3]);
        }
    }
    // The mask marks fully transparent pixels, for readers that ignore alpha.
    for (int y = image.height - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(maskRowBytes(image.width), 0);
        for (int x = 0; x < image.width; ++x) {
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(image.width) +
                               static_cast<size_t>(x)) *
                              4;
            // The leftmost pixel is the highest bit: x 10 sets 0x80 >> 2 = 0x20 in byte 1. An
            // alpha of 1 already counts as visible.
            if (image.rgba[at + 3] == 0) row[static_cast<size_t>(x) / 8] |= 0x80 >> (x % 8);
        }
        file.insert(file.end(), row.begin(), row.end());
    }
    return file;
}

}  // namespace brevalt::tray
