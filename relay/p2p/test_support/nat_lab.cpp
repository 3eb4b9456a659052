/*
 * Builds and removes the test network through a shell script and moves the calling thread into the
 * relay's namespace. The process id ends every namespace name, which keeps test processes running
 * side by side apart.
 */
#include "relay/p2p/test_support/nat_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace mirado {
namespace {

std::string script() {
    return std::string(BREVALT_SOURCE_DIR) + "/relay/p2p/test_support/nat_lab.sh";
}

}  // namespace

NatLab::NatLab(Camera camera, int conntrackTimeoutS) : camera_(camera) {
    suffix_ = std::to_string(getpid());
    // Kept open as the way back, since setns replaces the thread's namespace.
    originalNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (originalNs_ < 0) return;
    const char* kind = camera == Camera::SameNat  ? "same"
                       : camera == Camera::OwnNat ? "own"
                                                  : "random";
    const std::string up =
        "sh " + script() + " up " + suffix_ + " " + kind + " " + std::to_string(conntrackTimeoutS);
    if (system(up.c_str()) != 0) return;
    int relay = open(("/run/netns/" + ns("R")).c_str(), O_RDONLY | O_CLOEXEC);
    if (relay < 0) return;
    // Affects the calling thread only; the descriptor can be closed afterwards because membership
    // does not depend on it.
    ok_ = setns(relay, CLONE_NEWNET) == 0;
    close(relay);
}

NatLab::~NatLab() {
    if (originalNs_ >= 0) {
        setns(originalNs_, CLONE_NEWNET);
        close(originalNs_);
    }
    // Runs even when the constructor gave up early, so a half-built network is taken down too.
    system(("sh " + script() + " down " + suffix_).c_str());
}

std::string NatLab::cameraAddress() const {
    return camera_ == Camera::SameNat ? "10.10.1.3" : "10.10.2.2";
}

std::string NatLab::run(const std::vector<std::string>& prefix, const std::string& command) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"sh", "-c", command});
    std::vector<char*> raw;
    // These pointers refer into argv, which must not change before execvp.
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execvp(raw[0], raw.data());
        // Reached only if execvp failed; _exit skips the parent's exit handlers and buffered
        // output copied by fork.
        _exit(127);
    }
    // While the parent held this write end, the read loop would never see the end of the output.
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // Waiting comes after the reading, as a child with more output than the pipe holds would
    // otherwise block forever.
    if (pid > 0) waitpid(pid, nullptr, 0);
    return text;
}

}  // namespace mirado
