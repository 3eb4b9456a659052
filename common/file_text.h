// Reads and writes whole files (setting files such as ./local, markers,
// archives) byte for byte. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace brevalt {

// Stores the file's bytes in `content` and returns 0, or returns the errno
// of the failed open or read (EISDIR for a folder) and leaves `content`
// empty.
int readFileText(const std::string& path, std::string& content);

// Creates or truncates the file (`mode` before the umask, for a new file)
// and writes `content`. Returns 0, or the errno of the step that failed.
int writeFileText(const std::string& path, std::string_view content, mode_t mode);

}  // namespace brevalt
