// Builds gzip-compressed tar archives for the updater's tests, hostile ones
// included (names with "..", absolute names, links, devices). Test-only.
#pragma once

#include <string>
#include <vector>

namespace brevalt {

struct TestEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
    Kind kind = Kind::File;
    std::string name;
    std::string content;  // a file's bytes
    std::string target;   // a link's target
    int mode = 0644;
};

TestEntry fileEntry(const std::string& name, const std::string& content, int mode = 0644);
TestEntry folderEntry(const std::string& name);
TestEntry linkEntry(TestEntry::Kind kind, const std::string& name, const std::string& target);

// The archive's bytes (ustar/pax in gzip).
std::string makeTarGz(const std::vector<TestEntry>& entries);

// The lower-case hexadecimal MD5 digest of `bytes`.
std::string md5Hex(const std::string& bytes);

}  // namespace brevalt
