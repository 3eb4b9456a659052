// The connection mode a relay reports for its camera.
//
// A relay writes a CameraMode object ({"uid":..,"sn":..,"mode":..}) to the
// file named after the camera's serial number in ./logs/ once it has reached
// the camera; the control interface reads its `mode` for the page. Callable
// from any thread; the working directory must be the resources folder.
#pragma once

#include <cstddef>
#include <string>

namespace brevalt {

struct CameraMode {
    std::string uid;
    std::string sn;
    std::string mode;
};

// A mode file is a few dozen bytes; one larger than this is not a relay's.
inline constexpr std::size_t kMaxModeFileBytes = 4096;

// Returns the `mode` of ./logs/<sn>. When the file cannot be opened the error
// goes to standard output (not the log) and the result is empty; when its
// content is not a CameraMode object, or is longer than kMaxModeFileBytes
// (only that much is ever read), the result is empty. `sn` must already
// have been checked to name a file inside ./logs/.
std::string readMode(const std::string& sn);

}  // namespace brevalt
