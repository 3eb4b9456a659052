#include "tests/e2e/agent/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace brevalt::test {

TempFolder::TempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    path_ = ::mkdtemp(pattern.data());
    fs::permissions(path_, fs::perms(0755));
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<RelayStart> relayStarts(const fs::path& resources, const std::string& sn) {
    std::vector<RelayStart> starts;
    std::istringstream lines(readFile(resources / "stand_in" / (sn + ".starts")));
    RelayStart start;
    int blocked;
    while (lines >> start.pid >> start.uid >> blocked) {
        start.keepAliveBlockedAtStart = blocked == 1;
        starts.push_back(start);
    }
    return starts;
}

int keepAliveCount(const fs::path& resources, pid_t relay) {
    const std::string count = readFile(resources / "stand_in" / (std::to_string(relay) + ".usr1"));
    return count.empty() ? -1 : std::atoi(count.c_str());
}

bool processAlive(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (status.empty()) return false;
    const size_t close = status.rfind(')');
    return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

void installStandInRelay(const fs::path& resources) {
    fs::copy_file(BREVALT_STAND_IN_RELAY, resources / "brtpservice",
                  fs::copy_options::overwrite_existing);
    fs::permissions(resources / "brtpservice", fs::perms(0755));
}

void installBundle(const fs::path& bundle, const fs::path& resources) {
    for (const char* item : {"BrevaltAgent", "nginx.conf", "language.json"}) {
        fs::copy(bundle / item, resources / item);
    }
    fs::copy(bundle / "www", resources / "www", fs::copy_options::recursive);
    fs::create_directories(resources / "logs");
    fs::create_directories(resources / "temp");
    fs::create_symlink("/usr/sbin/nginx", resources / "brrtmpsrv");
    installStandInRelay(resources);
}

std::unique_ptr<ChildProgram> startAgentProgram(const fs::path& resources,
                                                const std::vector<std::string>& environment) {
    std::vector<std::string> all = {"BREVALT_RESOURCES=", "HOME=" + resources.string()};
    all.insert(all.end(), environment.begin(), environment.end());
    return std::make_unique<ChildProgram>(
        std::vector<std::string>{(resources / "BrevaltAgent").string()}, "/", all,
        resources / "agent.stderr");
}

StderrCapture::StderrCapture() : folder_("stderr_capture") {
    std::fflush(stderr);
    savedStderr_ = ::dup(2);
    const int fd = ::open((folder_.path() / "stderr").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(savedStderr_, 2);
    ::close(savedStderr_);
}

std::string StderrCapture::text() const {
    return readFile(folder_.path() / "stderr");
}

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const fs::path& workingDirectory,
                           const std::vector<std::string>& environment,
                           const fs::path& outputFile) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (const auto& entry : environment) {
        const size_t equals = entry.find('=');
        const std::string name = entry.substr(0, equals);
        const std::string value = entry.substr(equals + 1);
        if (value.empty()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    const int output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    if (::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

ChildProgram::~ChildProgram() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

int ChildProgram::waitExit(std::chrono::milliseconds timeout) {
    int status = -1;
    const bool ended = waitFor(
        [&] {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            return done == pid_;
        },
        timeout);
    if (!ended) return -1;
    reaped_ = true;
    return status;
}

std::string runCommand(const std::string& command, int* exitStatus) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

}  // namespace brevalt::test

namespace brevalt::test {

RawClient::RawClient(int port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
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
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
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
    receiveUntilClosed(timeout, &received);
    return received;
}

bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
    return receiveUntilClosed(timeout, nullptr);
}

}  // namespace brevalt::test
