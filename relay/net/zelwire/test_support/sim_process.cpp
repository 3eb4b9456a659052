/*
 * Runs a Python simulator as a child process and talks to its control port, one text line per TCP
 * connection. start() stores the control address before it launches the child, because it then
 * polls command() until the simulator answers. words() and times() only parse what command()
 * returns, and a failed exchange reaches them as an empty string.
 */
#include "relay/net/zelwire/test_support/sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "common/test_support/wait_until.h"

namespace mirado {

SimProcess::~SimProcess() {
    stop();
}

bool SimProcess::start(const std::string& script, const std::vector<std::string>& args,
                       const std::string& controlHost, int controlPort) {
    host_ = controlHost;
    port_ = controlPort;
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {"python3", std::string(BREVALT_SOURCE_DIR) + "/sim/" + script});
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = brevalt::ChildProgram();
    if (!child_.start(argv)) return false;
    // A refused connection makes command() return "", so the probe is simply repeated until the
    // simulator listens or 10 s have passed.
    return brevalt::waitUntil([&] { return !command("now").empty(); }, std::chrono::seconds(10));
}

void SimProcess::stop() {
    child_.stop(SIGTERM, std::chrono::seconds(10));
}

std::string SimProcess::command(const std::string& line) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // The limit applies to each send and each recv, not to the whole exchange.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &target.sin_addr);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        std::string out = line + "\n";
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
        }
    }
    close(fd);
    return answer;
}

std::vector<std::string> SimProcess::words(const std::string& line) {
    std::istringstream in(command(line));
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

std::vector<double> SimProcess::times(const std::string& line) {
    std::vector<std::string> all = words(line);
    std::vector<double> out;
    // Word 0 is the count, so "2 0.5 1.25" gives {0.5, 1.25} and an empty answer gives an empty
    // list.
    for (size_t n = 1; n < all.size(); ++n) out.push_back(std::stod(all[n]));
    return out;
}

}  // namespace mirado
