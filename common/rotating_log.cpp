/*
 * Writes log lines to one file per local day and keeps a link on the current one. Each write holds
 * one mutex, works out the day's file name from the clock and, when it differs from the open
 * file's, opens the new file before rotating: swapping the link and deleting old siblings under a
 * lock file. The line is then appended, or only counted if it would pass the day's bound. A failed
 * rotation does not stop the line; a failed open does, and leaves the state as it was for the next
 * write.
 */
#include "common/rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "common/log_entry.h"
#include "common/standard_stream.h"

namespace brevalt {

namespace {

// Failures of the log file itself cannot go to the log: they go straight to
// standard error, one line each.
void reportFailure(const std::string& what, int error) {
    standardError().writeLine("log file: " + what + ": " + std::strerror(error) + "\n");
}

// "/x/a.log" gives "/x", "/a.log" gives "/" and "a.log" gives ".". The folders "/" and "." are
// their own parents, which is what ends the recursion in makeFolders.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The length is tested first because the unsigned subtraction would wrap for a shorter text and
// substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// mkdir -p with mode 0755 for every folder it creates.
int makeFolders(const std::string& folder) {
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : -ENOTDIR;
    const std::string parent = folderOf(folder);
    if (parent != folder) {
        const int result = makeFolders(parent);
        if (result != 0) return result;
    }
    // Another process may have made the folder since the stat above, so EEXIST is no failure.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    return 0;
}

}  // namespace

RotatingLog::RotatingLog(std::string linkPath, Clock clock, std::uint64_t maxBytesPerDay)
    : linkPath_(std::move(linkPath)), clock_(std::move(clock)), maxBytesPerDay_(maxBytesPerDay) {}

RotatingLog::~RotatingLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RotatingLog::fileNameFor(const std::string& linkPath,
                                     std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The local date and 00:00, written from the calendar fields as they
    // are: on a day whose midnight a clock change skipped, the name is still
    // that day's "0000", the name every other writer gives it.
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    char suffix[32];
    const std::size_t length = std::strftime(suffix, sizeof suffix, ".%Y%m%d%H%M", &local);
    return linkPath + std::string(suffix, length);
}

int RotatingLog::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_();
    const std::string fileName = fileNameFor(linkPath_, now);
    if (fileName != currentFile_ || fd_ < 0) {
        // Copied now because openFor overwrites currentFile_, and the note below names the file
        // the lines were dropped from.
        const std::string previous = currentFile_;
        const int result = openFor(fileName);
        if (result != 0) return result;
        rotate(fileName, now);
        if (fileName != previous) {
            // The descriptor already belongs to the new day, so the note goes there. It needs the
            // old count, so the reset comes after it.
            if (droppedLines_ > 0) {
                note(std::to_string(droppedLines_) + " log lines dropped from " +
                         baseNameOf(previous) + " beyond its daily bound of " +
                         std::to_string(maxBytesPerDay_) + " bytes",
                     now);
            }
            full_ = false;
            droppedLines_ = 0;
        }
    }
    // The day's file is shared with the other programs: its size counts.
    struct stat info;
    const std::uint64_t size =
        ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // A line may fill the file exactly: with a bound of 1000 and lines of 100 bytes, the tenth
    // passes (900 + 100) and the eleventh is dropped. The note below skips this test, so the file
    // can end above the bound.
    if (size + line.size() > maxBytesPerDay_) {
        if (!full_) {
            full_ = true;
            note("log file reached its daily bound of " + std::to_string(maxBytesPerDay_) +
                     " bytes; further lines of today are dropped",
                 now);
        }
        ++droppedLines_;
        return 0;
    }
    return append(line);
}

int RotatingLog::append(std::string_view line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is passed on as EIO. The code is saved
        // before lseek and ftruncate can change errno.
        const int error = n < 0 ? errno : EIO;
        if (done > 0) {
            // Half a line would join the next one: take it back.
            const off_t end = ::lseek(fd_, 0, SEEK_END);
            // With 100 bytes in the file and 50 more written before the failure, end is 150 and
            // the file is cut back to 100.
            if (end >= static_cast<off_t>(done) &&
                ::ftruncate(fd_, end - static_cast<off_t>(done)) != 0) {
                reportFailure("cannot take back a cut line in " + currentFile_, errno);
            }
        }
        return -error;
    }
    return 0;
}

// Calls append, not write: the caller already holds mutex_, which must not be locked twice, and
// write would hold the note to the bound.
void RotatingLog::note(const std::string& message, std::chrono::system_clock::time_point now) {
    LogEntry entry;
    entry.level = LogLevel::Error;
    entry.message = message;
    entry.caller = callerOf(std::source_location::current());
    entry.time = now;
    append(formatJsonLine(entry));
}

int RotatingLog::openFor(const std::string& fileName) {
    const int folderResult = makeFolders(folderOf(fileName));
    if (folderResult != 0) {
        reportFailure("cannot create the folder of " + fileName, -folderResult);
        return folderResult;
    }
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        reportFailure("cannot open " + fileName, error);
        return -error;
    }
    // The old descriptor is closed only once the new one is open, so a failed open leaves fd_ and
    // currentFile_ a matching pair.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    currentFile_ = fileName;
    return 0;
}

void RotatingLog::rotate(const std::string& fileName, std::chrono::system_clock::time_point now) {
    const std::string lockName = fileName + "_lock";
    // O_EXCL makes creating the file the lock itself: of several processes only one succeeds, and
    // the others leave the link and the old files to it.
    const int lockFd = ::open(lockName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        reportFailure("another process is rotating (" + lockName + ")", errno);
        return;
    }
    ::close(lockFd);

    const std::string symlinkName = fileName + "_symlink";
    ::unlink(symlinkName.c_str());  // a leftover of a rotation that died half-way
    // symlink cannot replace an existing name, so the link is made under a temporary one and
    // renamed over the old; readers find the old target or the new, with no gap between.
    if (::symlink(baseNameOf(fileName).c_str(), symlinkName.c_str()) != 0) {
        reportFailure("cannot create " + symlinkName, errno);
    } else if (::rename(symlinkName.c_str(), linkPath_.c_str()) != 0) {
        reportFailure("cannot point " + linkPath_ + " at " + fileName, errno);
        ::unlink(symlinkName.c_str());
    }

    deleteOldFiles(fileName, now);
    ::unlink(lockName.c_str());
}

void RotatingLog::deleteOldFiles(const std::string& currentFile,
                                 std::chrono::system_clock::time_point now) {
    const std::string folder = folderOf(linkPath_);
    // The dot keeps the link itself, which has no suffix, out of the match.
    const std::string prefix = baseNameOf(linkPath_) + ".";
    const std::time_t cutoff = std::chrono::system_clock::to_time_t(now - kMaxAge);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        reportFailure("cannot list " + folder, errno);
        return;
    }
    // Names are collected first and deleted after closedir, so this loop does not change the
    // folder it is reading.
    std::vector<std::string> old;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (endsWith(name, "_lock") || endsWith(name, "_symlink")) continue;
        const std::string path = folder + "/" + name;
        if (path == currentFile) continue;  // just opened: never delete it under ourselves
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (info.st_mtime < cutoff) old.push_back(path);
    }
    ::closedir(dir);
    for (const auto& path : old) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            reportFailure("cannot delete " + path, errno);
        }
    }
}

}  // namespace brevalt
