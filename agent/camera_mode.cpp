#include "agent/camera_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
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
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    const auto parsed = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return {};
    const auto mode = parsed.find("mode");
    if (mode == parsed.end() || !mode->is_string()) return {};
    return mode->get<std::string>();
}

}  // namespace brevalt
