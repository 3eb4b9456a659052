/*
 * Routes SIGUSR1 to the watchdog through a global atomic pointer, as the handler has no argument
 * to carry it, while a detached thread feeds the same watchdog the clock in milliseconds.
 */
#include "relay/app/keep_alive_signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "relay/foundation/clock.h"

namespace {

std::atomic<KeepAliveWatchdog*> gWatchdog{nullptr};

void onKeepAlive(int, siginfo_t*, void*) {
    if (KeepAliveWatchdog* watchdog = gWatchdog.load()) watchdog->keepAlive();
}

}  // namespace

void installKeepAliveSignal(KeepAliveWatchdog* watchdog) {
    // Stored before the handler goes in, so a keep-alive already pending finds the watchdog when
    // the unblocking delivers it.
    gWatchdog.store(watchdog);
    struct sigaction action {};
    action.sa_sigaction = onKeepAlive;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t keepAlive;
    sigemptyset(&keepAlive);
    sigaddset(&keepAlive, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &keepAlive, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void startWatchdogBackstop(KeepAliveWatchdog* watchdog) {
    std::thread([watchdog] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            watchdog->tick(mirado::GetClock().nowUs() / 1000);
        }
    }).detach();
}
