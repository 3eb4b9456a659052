// Reads a whole small file (a setting file such as ./local or ./uid) into
// memory, byte for byte. Callable from any thread.
#pragma once

#include <string>

namespace brevalt {

// Stores the file's bytes in `content` and returns 0, or returns the errno
// of the failed open or read (EISDIR for a folder) and leaves `content`
// empty.
int readFileText(const std::string& path, std::string& content);

}  // namespace brevalt
