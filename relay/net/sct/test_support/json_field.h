// Reads one integer or string member out of a one-line JSON object printed by
// the test peers. Good enough for flat lines like {"event": "x", "port": 5}.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace sct_test {

inline bool JsonInt(const std::string& line, const std::string& key, int64_t* out) {
    std::string needle = "\"" + key + "\": ";
    size_t at = line.find(needle);
    if (at == std::string::npos) return false;
    *out = std::strtoll(line.c_str() + at + needle.size(), nullptr, 10);
    return true;
}

inline std::string JsonString(const std::string& line, const std::string& key) {
    std::string needle = "\"" + key + "\": \"";
    size_t at = line.find(needle);
    if (at == std::string::npos) return "";
    size_t begin = at + needle.size();
    size_t end = line.find('"', begin);
    return end == std::string::npos ? "" : line.substr(begin, end - begin);
}

}  // namespace sct_test
