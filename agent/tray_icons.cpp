/*
 * Draws the two status images pixel by pixel and encodes them as icon files. Both share one shape
 * computed by glyph() and differ only in colour; each is kept in a function-local static, so it is
 * drawn once and the returned reference stays valid.
 */
#include "agent/tray_icons.h"

#include <algorithm>
#include <cmath>

#include "agent/tray/icon_image.h"

namespace brevalt {
namespace {

constexpr int kSize = 22;

// A ring around a full disc, the edges smoothed over one pixel.
std::vector<std::uint8_t> glyph(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    tray::RgbaImage image;
    image.width = kSize;
    image.height = kSize;
    image.rgba.resize(kSize * kSize * 4);
    // With 22 pixels the centre is 10.5, between pixels 10 and 11, which keeps the shape
    // symmetric.
    const double centre = (kSize - 1) / 2.0;
    const auto coverage = [](double distance, double inner, double outer) {
        return std::clamp(std::min(distance - inner + 0.5, outer - distance + 0.5), 0.0, 1.0);
    };
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double distance = std::hypot(x - centre, y - centre);
            // The inner radius of -1 keeps the disc filled to its middle. At x 16, y 10 the
            // distance is about 5.52, so the disc covers 0.48 of the pixel and alpha becomes 122.
            const double alpha =
                std::max(coverage(distance, -1.0, 5.5), coverage(distance, 8.0, 10.5));
            const size_t at = static_cast<size_t>(y * kSize + x) * 4;
            image.rgba[at] = red;
            image.rgba[at + 1] = green;
            image.rgba[at + 2] = blue;
            image.rgba[at + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return tray::encodeIconFile(image);
}

}  // namespace

const std::vector<std::uint8_t>& activeIcon() {
    static const std::vector<std::uint8_t> icon = glyph(13, 174, 212);
    return icon;
}

const std::vector<std::uint8_t>& stopIcon() {
    static const std::vector<std::uint8_t> icon = glyph(126, 126, 126);
    return icon;
}

}  // namespace brevalt
