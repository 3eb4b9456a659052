// Small whole-file helpers: read a small file (a setting file such as
// ./local or ./uid) into memory byte for byte, write a buffer whole.
// Callable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace brevalt {

// Stores the file's bytes in `content` and returns 0, or returns the errno
// of the failed open or read (EISDIR for a folder) and leaves `content`
// empty.
int readFileText(const std::string& path, std::string& content);

// Writes all `size` bytes to `fd`, going on after short writes and
// interruptions. False (errno set) when a write fails.
bool writeAll(int fd, const char* data, std::size_t size);

}  // namespace brevalt
