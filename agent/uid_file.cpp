#include "agent/uid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/log.h"

namespace brevalt {
namespace {

constexpr const char* kUidPath = "./uid";

bool readUidFile(std::string& content) {
    std::ifstream file(kUidPath, std::ios::binary);
    if (!file) return false;
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

void writeUidFile(const std::string& uid) {
    const int fd = ::open(kUidPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return;
    ::fchmod(fd, 0660);  // the creation mode is narrowed by the umask
    size_t written = 0;
    while (written < uid.size()) {
        const ssize_t n = ::write(fd, uid.data() + written, uid.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void updateUidFile(const std::string& uid) {
    std::string old;
    if (readUidFile(old) && old == uid) return;
    Infof("change uid %s -> %s", old.c_str(), uid.c_str());
    writeUidFile(uid);
}

}  // namespace brevalt
