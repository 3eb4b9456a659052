#include "common/standard_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace brevalt {
namespace {

// How long the rest of a line that went out in part may wait for room: a
// reader that only lags gets whole lines, a stalled one costs this once.
constexpr int kRestOfLineWaitMs = 50;

}  // namespace

StandardStreamWriter::~StandardStreamWriter() {
    if (ownFd_) ::close(fd_);
}

void StandardStreamWriter::follow() {
    struct stat info;
    if (::fstat(stream_, &info) != 0) {
        if (ownFd_) ::close(fd_);
        fd_ = -1;
        ownFd_ = false;
        known_ = false;
        return;
    }
    if (known_ && info.st_dev == device_ && info.st_ino == inode_) return;
    if (ownFd_) ::close(fd_);
    fd_ = stream_;
    ownFd_ = false;
    socket_ = S_ISSOCK(info.st_mode);
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        // A file description of our own: O_NONBLOCK on the shared one would
        // change it for the terminal's other programs too.
        const std::string path = "/proc/self/fd/" + std::to_string(stream_);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd_ = own;
            ownFd_ = true;
        }
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    known_ = true;
}

bool StandardStreamWriter::writeAll(std::string_view text) {
    std::size_t done = 0;
    bool waited = false;
    while (done < text.size()) {
        const ssize_t n = socket_ ? ::send(fd_, text.data() + done, text.size() - done,
                                           MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && done > 0 && !waited) {
            // Part of the line is out; give the rest one short chance.
            pollfd room = {fd_, POLLOUT, 0};
            ::poll(&room, 1, kRestOfLineWaitMs);
            waited = true;
            continue;
        }
        return false;
    }
    return true;
}

std::size_t StandardStreamWriter::droppedLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void StandardStreamWriter::writeLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    follow();
    if (fd_ < 0) {
        ++dropped_;
        return;
    }
    if (dropped_ > 0) {
        const std::string note =
            "log: " + std::to_string(dropped_) +
            (stream_ == STDERR_FILENO ? " lines dropped while standard error"
                                      : " lines dropped while standard output") +
            " was not read\n";
        if (!writeAll(note)) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
    }
    if (!writeAll(line)) ++dropped_;
}

StandardStreamWriter& standardError() {
    static StandardStreamWriter* const writer = new StandardStreamWriter(STDERR_FILENO);
    return *writer;
}

StandardStreamWriter& standardOutput() {
    static StandardStreamWriter* const writer = new StandardStreamWriter(STDOUT_FILENO);
    return *writer;
}

}  // namespace brevalt
