/*
 * Reads a relay's mode file with a fixed bound and returns its mode, or an empty string for
 * anything unusable.
 */
#include "agent/camera_mode.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/standard_stream.h"

namespace brevalt {

std::string readMode(const std::string& sn) {
    const std::string path = "./logs/" + sn;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        standardOutput().writeLine("open " + path + ": " + std::strerror(errno) + "\n");
        return {};
    }
    // One byte beyond the limit is requested: a file of 4096 bytes passes, while 4097 bytes read
    // prove it too long without reading the rest.
    std::string content(kMaxModeFileBytes + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    if (content.size() > kMaxModeFileBytes) return {};
    const auto parsed = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    // Also covers malformed text, since a discarded value is not an object.
    if (!parsed.is_object()) return {};
    const auto mode = parsed.find("mode");
    if (mode == parsed.end() || !mode->is_string()) return {};
    return mode->get<std::string>();
}

}  // namespace brevalt
