/*
 * Runs one client loop on its own thread and ends it on request.
 */
#include "relay/net/zelwire/client_thread.h"

#include <signal.h>

#include <system_error>

#include "relay/net/print_flag.h"

namespace mirado {

ClientThread::ClientThread(const char* tag) : tag_(tag) {}

ClientThread::~ClientThread() {
    stop();
}

void ClientThread::start(std::function<void()> body) {
    std::lock_guard<std::mutex> hold(startStopLock_);
    if (running_.load()) return;
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.join();  // a thread that ended by itself
    signal(SIGPIPE, SIG_IGN);
    // The last stop() may have left its notification pending, which would end the first wait at
    // once.
    wake_.drain();
    // Set before the thread exists, or its loop could see false and quit.
    running_.store(true);
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& error) {
        netLog(tag_, "cannot start the client thread: %s", error.what());
        running_.store(false);
    }
}

void ClientThread::stop(const std::function<void()>& stopping,
                        const std::function<void(bool joined)>& stopped) {
    std::lock_guard<std::mutex> hold(startStopLock_);
    if (!thread_.joinable()) return;
    // Cleared before the notify, so a woken loop finds it false.
    running_.store(false);
    if (stopping) stopping();
    wake_.notify();
    // A thread cannot join itself.
    const bool joined = thread_.get_id() != std::this_thread::get_id();
    if (joined) {
        thread_.join();
    } else {
        thread_.detach();  // never done by the service; the thread ends by itself
    }
    if (stopped) stopped(joined);
}

}  // namespace mirado
