// Reads and writes whole files (setting files such as ./local, markers,
// archives) byte for byte. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace brevalt {

// Stores the file's bytes in `content` and returns 0, or returns the errno
// of the failed open or read (EISDIR for a folder) and leaves `content`
// empty.
int readFileText(const std::string& path, std::string& content);

// Writes all `size` bytes to `fd`, going on after short writes and
// interruptions. False (errno set; EIO for a write of nothing) when a write
// fails.
bool writeAll(int fd, const char* data, std::size_t size);

// Creates or truncates the file (`mode` before the umask, for a new file)
// and writes `content`. Returns 0, or the errno of the step that failed.
int writeFileText(const std::string& path, std::string_view content, mode_t mode);

}  // namespace brevalt
