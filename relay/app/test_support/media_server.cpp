/*
 * Runs nginx as a child process from a temporary folder that the constructor fills with the
 * configuration and the directories for it. Starting spawns the child, then polls both the child
 * and the port until one of them settles the outcome. pid_ holds the state: it is positive only
 * while there is a child still to be reaped, so each path that reaps one, or fails to spawn one,
 * sets it back to -1.
 */
#include "relay/app/test_support/media_server.h"

#include "common/test_support/wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

extern char** environ;

namespace {

constexpr int kRtmpPort = 1935;

}  // namespace

bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed TCP handshake is the whole test; no RTMP is spoken.
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

MediaServer::MediaServer() {
    namespace fs = std::filesystem;
    fs::copy_file(BREVALT_SOURCE_DIR "/bundle/nginx.conf", folder_ / "nginx.conf");
    fs::create_directories(folder_ / "logs");
    fs::create_directories(folder_ / "temp/hls");
}

MediaServer::~MediaServer() {
    stop();
}

bool MediaServer::start() {
    if (running()) return true;
    // As the agent runs it: from its folder, where the configuration's
    // relative paths resolve.
    const char* argv[] = {"brrtmpsrv", "-p", "./", "-c", "./nginx.conf", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.path().c_str());
    // posix_spawn returns the error number itself, and after a failure the content of pid_ is
    // unspecified, hence the reset below.
    const int spawned = ::posix_spawn(&pid_, "/usr/sbin/nginx", &actions, nullptr,
                                      const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        return false;
    }
    bool ended = false;
    const bool accepting = brevalt::waitUntil(
        [&] {
            int status = 0;
            // WNOHANG polls without blocking and reaps a child that exited early, for instance
            // over a bad configuration, so the wait need not last the full 10 seconds.
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            return ended || acceptsConnections(kRtmpPort);
        },
        std::chrono::seconds(10));
    // The child is already reaped here, so stop() must not be used: its pid may by now belong to
    // another process.
    if (ended) {
        pid_ = -1;
        return false;
    }
    if (!accepting) {
        // The child is alive but not listening; stop() ends and reaps it.
        stop();
        return false;
    }
    return true;
}

void MediaServer::stop() {
    if (!running()) return;
    // SIGTERM: a fast shutdown, in which the master also ends its worker.
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Waiting for the port to close keeps a following start() from taking the old listener for the
    // new server.
    brevalt::waitUntil([] { return !acceptsConnections(kRtmpPort); }, std::chrono::seconds(10));
}
