/*
 * Runs the camera script as a child process and gives a test two ways to follow it: the log lines
 * it prints and a TCP control channel on loopback. The start call blocks until the camera prints
 * its ready line, takes the three ports from it, and only then hands the child's output to a
 * reader thread. That thread appends to a mutex-guarded list, which the counting and waiting
 * methods search from the test's thread.
 */
#include "relay/p2p/test_support/camera_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/test_support/child_program.h"
#include "common/test_support/wait_until.h"

namespace mirado {

CameraSim::CameraSim() = default;

CameraSim::~CameraSim() {
    stop();
}

bool CameraSim::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {"python3", BREVALT_SOURCE_DIR "/sim/camera.py", "--serve",
                             "--fixtures", BREVALT_CAMERA_FIXTURES, "--control-port", "0"});
    bool ports = false;
    for (const std::string& a : args) ports |= a == "--tcp-port";
    // Naming --tcp-port in args drops this whole group, so such a caller also chooses the UDP port
    // and the search setting itself.
    if (!ports) argv.insert(argv.end(), {"--tcp-port", "0", "--udp-port", "0", "--no-search"});
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<brevalt::ChildProgram>();
    if (!child_->start(argv, brevalt::ChildOptions().withStderr())) return false;
    std::string line;
    if (!child_->waitForLine("ready", std::chrono::seconds(60), &line)) return false;
    unsigned control = 0, tcp = 0, udp = 0;
    // All three numbers must parse: "ready control=4001 tcp=4002 udp=4003" yields 3 and is
    // accepted, a line without the udp part yields 2 and fails the start.
    if (sscanf(line.c_str(), "ready control=%u tcp=%u udp=%u", &control, &tcp, &udp) != 3)
        return false;
    controlPort_ = static_cast<uint16_t>(control);
    tcpPort_ = static_cast<uint16_t>(tcp);
    udpPort_ = static_cast<uint16_t>(udp);
    reader_ = std::thread([this] {
        std::string l;
        while (child_->readLine(&l, std::chrono::hours(1))) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(l);
        }
    });
    return true;
}

void CameraSim::stop() {
    if (!child_) return;
    // The order matters: the reader may sit in readLine for up to an hour, so the child is ended
    // before the join, and child_ is released last because the reader uses it. The collected lines
    // stay and count towards later waits.
    child_->stop(SIGTERM, std::chrono::seconds(5));
    if (reader_.joinable()) reader_.join();
    child_.reset();
}

std::string CameraSim::command(const std::string& line) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(controlPort_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string out = line + "\n";
        // Each command has its own connection. A short write counts as failure and leaves the
        // answer empty; a connection that ends before the newline returns what had arrived.
        if (write(s, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
            char c;
            while (read(s, &c, 1) == 1 && c != '\n') answer.push_back(c);
        }
    }
    close(s);
    return answer;
}

std::vector<std::string> CameraSim::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t CameraSim::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // A line shorter than the prefix compares unequal, and an empty prefix matches every line.
    for (const std::string& l : lines_) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

bool CameraSim::waitFor(const std::string& prefix, size_t n, int timeoutMs) const {
    // Each poll locks only inside count, so the reader can append between polls.
    return brevalt::waitUntil([&] { return count(prefix) >= n; },
                              std::chrono::milliseconds(timeoutMs));
}

}  // namespace mirado
