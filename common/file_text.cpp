/*
 * Moves whole files between disk and memory with plain POSIX calls, retrying reads and writes that
 * a signal interrupts; writeFileText relies on writeAll for its loop and its errno.
 */
#include "common/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brevalt {

int readFileText(const std::string& path, std::string& content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[4096];
    int result = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close(), which may overwrite errno.
            result = errno;
            content.clear();
            break;
        }
    }
    ::close(fd);
    return result;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write() of 0 bytes leaves errno untouched; without this, writeFileText could
            // return a stale 0, which means success.
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int writeFileText(const std::string& path, std::string_view content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    int result = writeAll(fd, content.data(), content.size()) ? 0 : errno;
    // close() runs even after a failed write, and its own error counts only when no earlier one is
    // held.
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

}  // namespace brevalt
