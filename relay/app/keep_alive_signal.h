// The relay's signal set-up: SIGUSR1 (the agent's keep-alive) resets the
// watchdog, SIGPIPE is ignored (standard output and error are the agent's
// pipes, and the relay must outlive the agent; a media server that goes away
// must not end it either), and a backstop thread ticks the watchdog.
//
// Called once, from the main thread, before any other thread starts. The
// agent starts relays with SIGUSR1 blocked, so a keep-alive that comes
// before the handler is in place waits; the handler is installed first and
// the signal unblocked after it. The watchdog must live until the process
// ends.
#pragma once

#include "relay/app/keep_alive_watchdog.h"

void installKeepAliveSignal(KeepAliveWatchdog* watchdog);

// Ticks the watchdog once a second of real time with the relay's monotonic
// clock, on a thread of its own that runs until the process ends.
void startWatchdogBackstop(KeepAliveWatchdog* watchdog);
