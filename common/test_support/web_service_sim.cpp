/*
 * Starts a Python simulator on fixed loopback ports and holds it as a ChildProgram. The
 * constructor waits for its "ready" line before the control channel is used; each command then
 * opens a connection of its own, which exchangeLine() closes.
 */
#include "common/test_support/web_service_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
        // exchangeLine() turns this -1 into an empty answer, so command() needs no check of its
        // own.
        return -1;
    }
    return fd;
}

}  // namespace

WebServiceSim::WebServiceSim(const std::string& folder) : folder_(folder) {
    const bool started =
        child_.start({"python3", BREVALT_SOURCE_DIR "/sim/web_service.py", folder,
                      std::to_string(kHttpsPort), std::to_string(kHttpPort),
                      std::to_string(kControlPort)});
    // A failed start skips the wait, and the destructor's stop() then finds nothing to signal.
    ready_ = started && child_.waitForLine("ready", std::chrono::seconds(20));
    child_.closeOutput();
}

WebServiceSim::~WebServiceSim() {
    child_.stop(SIGTERM, std::chrono::seconds(10));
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
