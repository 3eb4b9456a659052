#include "agent/uid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// The new content goes to a file of its own that then takes the name, so
// concurrent starts leave one whole identifier and a reader never finds the
// file emptied or half written.
void writeUidFile(const std::string& uid) {
    // A file that may not be written keeps its content, as an overwrite in
    // place would.
    if (::access(kUidPath, F_OK) == 0 && ::access(kUidPath, W_OK) != 0) return;
    std::string temporary = std::string(kUidPath) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool complete = ::fchmod(fd, 0660) == 0;
    size_t written = 0;
    while (complete && written < uid.size()) {
        const ssize_t n = ::write(fd, uid.data() + written, uid.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = false;
        } else {
            written += static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0) complete = false;
    if (!complete || ::rename(temporary.c_str(), kUidPath) != 0) ::unlink(temporary.c_str());
}

}  // namespace

void updateUidFile(const std::string& uid) {
    std::string old;
    if (readUidFile(old) && old == uid) return;
    Infof("change uid %s -> %s", old.c_str(), uid.c_str());
    writeUidFile(uid);
}

}  // namespace brevalt
