#include "agent/camera_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace brevalt {

std::string readMode(const std::string& sn) {
    const std::string path = "./logs/" + sn;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::printf("open %s: %s\n", path.c_str(), std::strerror(errno));
        std::fflush(stdout);
        return {};
    }
    std::string content(kMaxModeFileBytes + 1, '\0');
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(file.gcount()));
    if (content.size() > kMaxModeFileBytes) return {};
    const auto parsed = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return {};
    const auto mode = parsed.find("mode");
    if (mode == parsed.end() || !mode->is_string()) return {};
    return mode->get<std::string>();
}

}  // namespace brevalt
