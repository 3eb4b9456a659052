// Test helper: the entries of a gzip-compressed tar archive, read straight
// from the ustar layout (name and prefix, mode, uid, size, mtime, type), so
// the agent's archive tests check its bytes rather than what a lenient
// reader makes of them. For tests only; plain functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brevalt::test {

struct TarEntry {
    std::string name;  // prefix "/" name when a prefix is set
    char type = 0;     // '0' file, '5' folder, ...
    unsigned long long mode = 0;
    unsigned long long uid = 0;
    unsigned long long size = 0;
    unsigned long long mtime = 0;
    std::string content;
};

// The gunzipped bytes, or nothing when they are not a whole gzip stream.
std::optional<std::string> gunzip(const std::string& compressed);

// The entries, or nothing when the archive is cut or a header's checksum is
// wrong. The two zero blocks at the end must be there.
std::optional<std::vector<TarEntry>> tarEntries(const std::string& compressed);

}  // namespace brevalt::test
