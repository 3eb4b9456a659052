#include "common/pipe_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/log.h"

namespace brevalt {

namespace {

// One read of at most limit bytes. Returns the bytes read (logged), 0 at end
// of file, or -errno.
ssize_t readChunk(int fd, std::size_t limit) {
    char buffer[kPipeReadSize];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, std::min(limit, sizeof buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n > 0) Infof("%s", std::string_view(buffer, static_cast<std::size_t>(n)));
        return n;
    }
}

std::error_code readUntilEnd(int fd, int stopFd) {
    for (;;) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        // The stop is looked at first: a pipe that never runs dry (a
        // grandchild writing without pause) must not hide it.
        if (watched[1].revents == 0) {
            if (watched[0].revents == 0) continue;
            const ssize_t n = readChunk(fd, kPipeReadSize);
            if (n == 0) return {};
            if (n < 0) return {static_cast<int>(-n), std::generic_category()};
            continue;
        }

        // Stopped: take only what is waiting now, so a writer that goes on
        // for ever cannot keep this reader alive.
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
        std::size_t budget = static_cast<std::size_t>(std::max(waiting, 0));
        while (budget > 0) {
            const ssize_t n = readChunk(fd, budget);
            if (n == 0) return {};
            if (n < 0) return {static_cast<int>(-n), std::generic_category()};
            budget -= static_cast<std::size_t>(n);
        }
        pollfd last = {fd, POLLIN, 0};
        if (::poll(&last, 1, 0) == 1 && (last.revents & POLLHUP) && !(last.revents & POLLIN)) {
            return {};  // every writer is gone: a normal end of file
        }
        return std::make_error_code(std::errc::operation_canceled);
    }
}

}  // namespace

void readAndPrint(int pipeFd, int stopFd, const std::function<void(std::error_code)>& endReport) {
    const std::error_code result = readUntilEnd(pipeFd, stopFd);
    ::close(pipeFd);
    Error(result);
    if (endReport) endReport(result);
}

}  // namespace brevalt
