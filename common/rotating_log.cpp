#include "common/rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace brevalt {

namespace {

// Failures of the log file itself cannot go to the log: they go straight to
// standard error, one line each.
void reportFailure(const std::string& what, int error) {
    std::string line = "log file: " + what + ": " + std::strerror(error) + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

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
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    return 0;
}

}  // namespace

RotatingLog::RotatingLog(std::string linkPath, Clock clock)
    : linkPath_(std::move(linkPath)), clock_(std::move(clock)) {}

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
        const int result = openFor(fileName);
        if (result != 0) return result;
        rotate(fileName, now);
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    currentFile_ = fileName;
    return 0;
}

void RotatingLog::rotate(const std::string& fileName, std::chrono::system_clock::time_point now) {
    const std::string lockName = fileName + "_lock";
    const int lockFd = ::open(lockName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        reportFailure("another process is rotating (" + lockName + ")", errno);
        return;
    }
    ::close(lockFd);

    const std::string symlinkName = fileName + "_symlink";
    ::unlink(symlinkName.c_str());  // a leftover of a rotation that died half-way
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
    const std::string prefix = baseNameOf(linkPath_) + ".";
    const std::time_t cutoff = std::chrono::system_clock::to_time_t(now - kMaxAge);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        reportFailure("cannot list " + folder, errno);
        return;
    }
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
