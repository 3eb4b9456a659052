#include "agent/tray/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "common/task_start.h"

namespace brevalt::tray {
namespace {

// No signal has number 0, so this byte cannot be mistaken for one.
constexpr char kStopWatching = 0;
int gQuitPipe[2] = {-1, -1};
std::thread gWatcher;

void onQuitSignal(int signal) {
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(gQuitPipe[1], &byte, 1);
    errno = savedErrno;
}

void setHandler(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void watchQuitSignals(std::function<void()> onQuit) {
    if (::pipe2(gQuitPipe, O_CLOEXEC) != 0) return;
    gWatcher = startTask("quit signals", [onQuit = std::move(onQuit)] {
        for (;;) {
            char byte;
            const ssize_t n = ::read(gQuitPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == kStopWatching) return;
            onQuit();
        }
    });
    if (!gWatcher.joinable()) {
        // Without its watcher a signal ends the agent the system's way.
        ::close(gQuitPipe[0]);
        ::close(gQuitPipe[1]);
        gQuitPipe[0] = gQuitPipe[1] = -1;
        return;
    }
    setHandler(onQuitSignal);
}

void stopWatchingQuitSignals() {
    if (!gWatcher.joinable()) return;
    // The default handling returns before the pipe is closed.
    setHandler(SIG_DFL);
    const char byte = kStopWatching;
    [[maybe_unused]] const ssize_t n = ::write(gQuitPipe[1], &byte, 1);
    gWatcher.join();
    ::close(gQuitPipe[0]);
    ::close(gQuitPipe[1]);
    gQuitPipe[0] = gQuitPipe[1] = -1;
}

}  // namespace brevalt::tray
