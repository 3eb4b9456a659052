// The relay's start-up: signals and watchdog, log, media server, then the
// P2P client and the camera's channel; afterwards the main thread only
// sleeps, and the channel's callbacks publish the camera.
//
// Called once from main() on the main thread with checked arguments. It
// returns never: a failed step ends the process with its own exit status
// (relay_exit.h), and so does the watchdog.
#pragma once

#include "relay/app/relay_arguments.h"

[[noreturn]] void runRelay(const RelayArguments& args);
