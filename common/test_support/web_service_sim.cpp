#include "common/test_support/web_service_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/test_support/line_exchange.h"

namespace brevalt {
namespace {

int connectControl() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(WebServiceSim::kControlPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

WebServiceSim::WebServiceSim(const std::string& folder) : folder_(folder) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const std::string script = BREVALT_SOURCE_DIR "/sim/web_service.py";
        const std::string https = std::to_string(kHttpsPort);
        const std::string http = std::to_string(kHttpPort);
        const std::string control = std::to_string(kControlPort);
        ::execlp("python3", "python3", script.c_str(), folder.c_str(), https.c_str(), http.c_str(),
                 control.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && seen.find("ready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    ready_ = seen.find("ready\n") != std::string::npos;
}

WebServiceSim::~WebServiceSim() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string WebServiceSim::httpsBase() {
    return "https://127.0.0.1:" + std::to_string(kHttpsPort);
}

std::string WebServiceSim::httpBase() {
    return "http://127.0.0.1:" + std::to_string(kHttpPort);
}

std::string WebServiceSim::command(const std::string& line) {
    return exchangeLine(connectControl(), line);
}

}  // namespace brevalt
