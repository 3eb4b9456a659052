// Writers of standard error (the logger's text lines) and standard output
// that never block the program.
//
// A reader that stops reading (a pipe into a stalled program, a suspended
// terminal) must not freeze every task that logs, nor the exit path. Each
// line goes out on a non-blocking descriptor of its own for the same pipe,
// terminal or socket (regular files and /dev/null take it as they are):
// written whole when there is room, otherwise dropped and counted, and the
// count goes out as a line of its own once there is room again. The stream
// may be redirected at any time (tests do); the writer follows it.
//
// Thread-safe: writeLine() may be called from any thread; it holds a lock of
// its own, taken after any other (the logger's, the log file's).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>

namespace brevalt {

class StandardStreamWriter {
  public:
    // stream: STDOUT_FILENO or STDERR_FILENO.
    explicit StandardStreamWriter(int stream) : stream_(stream) {}
    ~StandardStreamWriter();
    StandardStreamWriter(const StandardStreamWriter&) = delete;
    StandardStreamWriter& operator=(const StandardStreamWriter&) = delete;

    // Writes one line (or drops it); never waits for a reader.
    void writeLine(std::string_view line);

    // Lines dropped since the count last went out.
    std::size_t droppedLines() const;

  private:
    // Returns whether all of `text` went out.
    bool writeAll(std::string_view text);
    void follow();  // points fd_ at what the stream is now

    const int stream_;
    mutable std::mutex mutex_;
    int fd_ = -1;  // ours, or the stream itself
    bool ownFd_ = false;
    bool socket_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool known_ = false;
    std::size_t dropped_ = 0;
};

// The process's writers: standard error for the logger and the log file's
// own failures, standard output for what programs print there. Never
// destroyed: tasks may log while the process exits.
StandardStreamWriter& standardError();
StandardStreamWriter& standardOutput();

}  // namespace brevalt
