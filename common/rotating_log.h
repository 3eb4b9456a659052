// The daily rotated log file shared by the agent, ota and about.
//
// Entries go to "<link>.%Y%m%d%H%M", named after the local midnight that
// began the current day; "<link>" itself is a symbolic link (relative target)
// to the current file. When the day changes the writer opens the new file,
// points the link at it and deletes sibling files "<link>.*" whose
// modification time is more than seven days old. Several processes may write
// the same files: each line goes out as one append, and a "_lock" file beside
// the new file keeps two processes from rotating at once.
//
// Thread-safe: write() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brevalt {

class RotatingLog {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::seconds kMaxAge{7 * 24 * 3600};
    static constexpr std::uint64_t kDefaultMaxBytesPerDay = 64ULL * 1024 * 1024;

    // linkPath: "<resources>/logs/agent.log". clock: the wall clock, injected
    // by tests. maxBytesPerDay: what a day's file may hold; lines beyond it
    // are dropped, with one line saying so when it fills and a count of the
    // dropped lines at the top of the next day's file. Opens nothing until
    // the first write.
    RotatingLog(std::string linkPath, Clock clock,
                std::uint64_t maxBytesPerDay = kDefaultMaxBytesPerDay);
    ~RotatingLog();

    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

    // Appends one whole line with one write, rotating first when the day has
    // changed; a line that would take the day's file beyond its bound is
    // dropped (0). Returns 0, or -errno when the folder or the file cannot be
    // created or written; a line that went out only in part (the disk is
    // full) is taken back, so the file holds whole lines only. The next write
    // tries again.
    int write(std::string_view line);

    // The dated file name for the day that holds the given time.
    static std::string fileNameFor(const std::string& linkPath,
                                   std::chrono::system_clock::time_point time);

  private:
    int openFor(const std::string& fileName);
    int append(std::string_view line);
    // One line of the log's own, in the entries' JSON form.
    void note(const std::string& message, std::chrono::system_clock::time_point now);
    void rotate(const std::string& fileName, std::chrono::system_clock::time_point now);
    void deleteOldFiles(const std::string& currentFile, std::chrono::system_clock::time_point now);

    const std::string linkPath_;
    const Clock clock_;
    const std::uint64_t maxBytesPerDay_;
    bool full_ = false;               // the current file has reached its bound
    std::uint64_t droppedLines_ = 0;  // since the current file filled
    std::mutex mutex_;
    std::string currentFile_;
    int fd_ = -1;
};

}  // namespace brevalt
