// How the relay ends. Each reason has its own exit status (listed in the
// README), so the agent's log of the child's end tells them apart. Callable
// from any thread: the log is flushed and the process ends with _exit, so no
// static destructor runs while other threads still work.
#pragma once

enum RelayExitStatus {
    kExitNoKeepAlive = 1,          // no keep-alive signal for 60 s
    kExitUsage = 2,                // the command line was refused
    kExitMediaServerAddress = 3,   // the stream address was not taken by librtmp
    kExitMediaServerConnect = 4,   // the media server could not be reached at start
    kExitMediaServerStream = 5,    // the media server refused the stream at start
    kExitClientStart = 6,          // the P2P client could not be set up or started
};

[[noreturn]] void endRelay(RelayExitStatus status);
