/*
 * Sends with MSG_NOSIGNAL, so a closed peer causes a failed send rather than SIGPIPE, and returns
 * what arrived before the line feed or end.
 */
#include "common/test_support/line_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

namespace brevalt {

std::string exchangeLine(int fd, const std::string& line) {
    if (fd < 0) return "";
    const std::string sent = line + "\n";
    std::string answer;
    if (::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size())) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
    ::close(fd);
    return answer;
}

}  // namespace brevalt
