#include "tests/e2e/agent/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace brevalt::test {

std::vector<RelayStart> relayStarts(const fs::path& resources, const std::string& sn) {
    std::vector<RelayStart> starts;
    std::istringstream lines(readFile(resources / "stand_in" / (sn + ".starts")));
    RelayStart start;
    int blocked;
    // A line "4121 u1 1" gives pid 4121, uid "u1" and a blocked signal. Extraction splits at white
    // space, so a uid must not contain any, and reading ends at the first record that does not
    // parse.
    while (lines >> start.pid >> start.uid >> blocked) {
        start.keepAliveBlockedAtStart = blocked == 1;
        starts.push_back(start);
    }
    return starts;
}

int keepAliveCount(const fs::path& resources, pid_t relay) {
    const std::string count = readFile(resources / "stand_in" / (std::to_string(relay) + ".usr1"));
    // The relay writes "0" at its start, so 0 means no signal counted yet, while -1 means there
    // was no count to read.
    return count.empty() ? -1 : std::atoi(count.c_str());
}

bool processAlive(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (status.empty()) return false;
    // The name in parentheses may itself contain spaces or ')', so only the last ')' ends it. In
    // "812 (sh) S 1" that is index 7, and the state letter is at 9.
    const size_t close = status.rfind(')');
    return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

void installStandInRelay(const fs::path& resources) {
    installProgram(BREVALT_STAND_IN_RELAY, resources / "brtpservice");
}

// Needs a folder without these items: copying without an overwrite option throws when the target
// exists. Only installStandInRelay can be repeated.
void installBundle(const fs::path& bundle, const fs::path& resources) {
    for (const char* item : {"BrevaltAgent", "nginx.conf", "language.json"}) {
        fs::copy(bundle / item, resources / item);
    }
    fs::copy(bundle / "www", resources / "www", fs::copy_options::recursive);
    fs::create_directories(resources / "logs");
    fs::create_directories(resources / "temp");
    // A program started through this link gets the link's name as its process name, which is what
    // killall and ps look for.
    fs::create_symlink("/usr/sbin/nginx", resources / "brrtmpsrv");
    installStandInRelay(resources);
}

std::unique_ptr<ChildProgram> startAgentProgram(const fs::path& resources,
                                                const std::vector<std::string>& environment,
                                                const std::vector<std::string>& prefix,
                                                const fs::path& output) {
    ChildOptions options;
    options.environment = {"BREVALT_RESOURCES=", "HOME=" + resources.string()};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    options.in("/").outputTo(output.empty() ? resources / "agent.stderr" : output);
    std::vector<std::string> argv = prefix;
    argv.push_back((resources / "BrevaltAgent").string());
    return std::make_unique<ChildProgram>(startChild(argv, options));
}

RawClient::RawClient(int port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The port stays 0, so the kernel picks a free one. bind has to come before connect, which
    // would otherwise choose the source address itself.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd_);
        // Makes ok() false and keeps the destructor from closing a descriptor number that may have
        // been reused.
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL a closed peer
        // would raise SIGPIPE and end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::receiveUntilClosed(std::chrono::milliseconds timeout, std::string* kept) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The end is fixed once, so a peer that trickles data cannot stretch the wait. A timeout
        // of zero returns false without reading.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched = {fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        if (kept != nullptr) kept->append(buffer, static_cast<std::size_t>(n));
    }
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds timeout) {
    std::string received;
    // The result is dropped: after a timeout the caller gets the partial text, just as after a
    // close.
    receiveUntilClosed(timeout, &received);
    return received;
}

bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
    return receiveUntilClosed(timeout, nullptr);
}

}  // namespace brevalt::test
