// Unpacks an update archive (a gzip stream holding a tar archive) over a
// folder, all or nothing as far as the archive goes.
//
// Every entry is first written into a staging folder inside the target
// folder (so on the same file system); only when the whole archive has been
// read without fault are the files moved into place, each with one rename.
// A running program is so replaced by a new file instead of being
// overwritten, a link in the target (logs/agent.log is one) is replaced
// instead of written through, and a faulty archive changes nothing.
//
// Entries that are neither regular files nor folders (links of both kinds,
// devices, fifos) are skipped: no link is ever made. A folder entry makes
// its folder and any missing folder above it (mode 0755).
//
// Refused, each ending the unpacking with an error: a name that is empty,
// absolute, holds a backslash or a ".." element; a file whose folder neither
// exists in the target (as a real folder, no link on the way) nor came as an
// earlier folder entry; a folder whose path meets a file or link; more bytes
// in all than the cap. The staging folder is removed in every case.
//
// Plain functions: callable from any thread, one unpacking per target
// folder at a time.
#pragma once

#include <cstdint>
#include <string>

namespace brevalt {

struct UnpackLimits {
    std::uint64_t maxTotalBytes = 1ull << 30;
    std::uint64_t maxEntries = 100000;
};

// The name check: not empty, no backslash, not beginning with "/", no ".."
// element.
bool validRelPath(const std::string& name);

// Unpacks the archive read from `fd` (not closed here) over `folder`.
// Returns empty on success, else the error's text.
std::string decompress(int fd, const std::string& folder, const UnpackLimits& limits);

}  // namespace brevalt
