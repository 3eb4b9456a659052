/*
 * Builds the LAN by running ip commands through the shell and takes it down in the destructor. The
 * constructor remembers the current network namespace first and enters the relay's one only after
 * the whole setup succeeded, which is what ok_ records. startInCamera lists its children, so the
 * destructor can end those still running before it removes the namespaces.
 */
#include "relay/net/test_support/veth_lan.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace mirado {

namespace {
int sh(const std::string& command) {
    return system(command.c_str());
}
}  // namespace

VethLan::VethLan() {
    // The process id keeps the names of concurrent test processes apart. Linux allows interface
    // names of 15 characters, so three letters plus a seven-digit pid (10) fit.
    const std::string suffix = std::to_string(getpid());
    relayNs_ = "brvR" + suffix;
    cameraNs_ = "brvC" + suffix;
    const std::string relayIf = "bvr" + suffix;
    cameraIf_ = "bvc" + suffix;
    const std::string& cameraIf = cameraIf_;
    originalNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (originalNs_ < 0) return;
    // The && chain stops at the first command that fails; whatever was made until then is left to
    // the destructor.
    const std::string made =
        "ip netns add " + relayNs_ + " && ip netns add " + cameraNs_ + " && ip link add " +
        relayIf + " type veth peer name " + cameraIf + " && ip link set " + relayIf + " netns " +
        relayNs_ + " && ip link set " + cameraIf + " netns " + cameraNs_ + " && ip -n " + relayNs_ +
        " addr add " + kRelayAddress + "/24 brd + dev " + relayIf + " && ip -n " + cameraNs_ +
        " addr add " + kCameraAddress + "/24 brd + dev " + cameraIf + " && ip -n " + relayNs_ +
        " link set " + relayIf + " up && ip -n " + cameraNs_ + " link set " + cameraIf +
        " up && ip -n " + relayNs_ + " link set lo up && ip -n " + cameraNs_ + " link set lo up";
    if (sh(made) != 0) return;
    int relay = open(("/run/netns/" + relayNs_).c_str(), O_RDONLY | O_CLOEXEC);
    if (relay < 0) return;
    ok_ = setns(relay, CLONE_NEWNET) == 0;
    close(relay);
}

VethLan::~VethLan() {
    // A copy, because stop() erases from children_ while this loop runs.
    std::vector<pid_t> children = children_;
    for (pid_t pid : children) stop(pid);
    if (originalNs_ >= 0) {
        setns(originalNs_, CLONE_NEWNET);
        close(originalNs_);
    }
    // Joined with ; so the second removal runs even when the first fails.
    sh("ip netns del " + relayNs_ + " 2>/dev/null; ip netns del " + cameraNs_ + " 2>/dev/null");
}

bool VethLan::addCameraAddress(const std::string& address) {
    return sh("ip -n " + cameraNs_ + " addr add " + address + "/24 dev " + cameraIf_) == 0;
}

pid_t VethLan::startInCamera(const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"ip", "netns", "exec", cameraNs_};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> raw;
    // These pointers reach into the strings of all, which must stay unchanged until the spawn
    // returns.
    for (std::string& a : all) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, raw.data(), environ) != 0) return -1;
    children_.push_back(pid);
    return pid;
}

void VethLan::stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Must come before pid is reset, as the entry is found by its value.
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    pid = -1;
}

}  // namespace mirado
