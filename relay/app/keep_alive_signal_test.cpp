#include "relay/app/keep_alive_signal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

// A keep-alive sent while the signal is still blocked (as the agent starts
// relays) is not lost: it arrives once the handler is in place.
TEST(KeepAliveSignal, APendingKeepAliveResetsTheWatchdogOnceInstalled) {
    sigset_t keepAlive, previous;
    sigemptyset(&keepAlive);
    sigaddset(&keepAlive, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &keepAlive, &previous), 0);
    KeepAliveWatchdog watchdog(60000, 0, nullptr);
    watchdog.addStreamTime(4000);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(watchdog.counterMs(), 4000);
    installKeepAliveSignal(&watchdog);
    EXPECT_EQ(watchdog.counterMs(), 0);
    watchdog.addStreamTime(3000);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(watchdog.counterMs(), 0);
    // SIGPIPE no longer ends the process.
    EXPECT_EQ(raise(SIGPIPE), 0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
