// The two status images, 22 by 22 pixels in the 32-bit icon-file format
// (2086 bytes), one circular glyph on a transparent ground: ActiveIcon in
// red 13, green 174, blue 212 while the service runs and the web service
// answers, StopIcon in grey (126, 126, 126) otherwise. Made once, on first
// use; callable from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace brevalt {

const std::vector<std::uint8_t>& activeIcon();
const std::vector<std::uint8_t>& stopIcon();

}  // namespace brevalt
