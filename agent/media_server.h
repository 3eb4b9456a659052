// Start and stop of the local media server (nginx with the RTMP module,
// installed in the resources folder as the link `brrtmpsrv`).
//
// Debian's nginx carries an absolute built-in prefix, so the server is
// started with "-p ./": every relative path of ./nginx.conf (logs/, temp/)
// then resolves in the resources folder. Callable from any task; the working
// directory must be the resources folder.
#pragma once

namespace brevalt {

inline constexpr const char* kMediaServerStartCommand = "./brrtmpsrv -p ./ -c ./nginx.conf";
inline constexpr const char* kMediaServerStopCommand = "killall brrtmpsrv";

// Starts the media server in the background and returns at once. A start
// failure is logged by the runner; nobody checks that the server keeps
// running.
void startMediaServer();

// Ends every running media server and waits for killall to finish. killall
// failing (no server running) is logged by the runner and otherwise ignored.
void stopMediaServer();

}  // namespace brevalt
