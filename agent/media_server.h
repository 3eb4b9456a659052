// Supervision of the local media server (nginx with the RTMP module,
// installed in the resources folder as the link `brrtmpsrv`).
//
// start() runs the server and keeps it running: whenever it ends while it is
// wanted (killed, crashed, or even a clean exit), the supervisor logs how it
// ended and starts it again after a back-off that doubles from the first
// delay up to kMaxRestartDelay, and falls back to the first delay once a
// server has stayed up for kSteadyRun. stop() ends the supervision first and
// then runs "killall brrtmpsrv" and waits for it, so nothing starts a server
// again afterwards (the tray's Stop item and the agent's exit).
//
// Debian's nginx carries an absolute built-in prefix, so the server is
// started with "-p ./": every relative path of ./nginx.conf (logs/, temp/)
// then resolves in the resources folder. The working directory must be the
// resources folder.
//
// Thread-safe: start(), stop() and supervising() may be called from any task
// at once (the menu's loop, the main thread's exit callback). A start() while
// a stop() runs waits until that stop's command has finished and then starts
// anew; stop() waits only for the supervision it ended. Neither blocks on the
// other for longer than the stop command runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace brevalt {

inline constexpr const char* kMediaServerStartCommand = "./brrtmpsrv -p ./ -c ./nginx.conf";
inline constexpr const char* kMediaServerStopCommand = "killall brrtmpsrv";

class MediaServer {
  public:
    static constexpr std::chrono::milliseconds kDefaultRestartDelay{1000};
    static constexpr std::chrono::milliseconds kMaxRestartDelay{30000};
    static constexpr std::chrono::seconds kSteadyRun{60};

    struct Options {
        std::string startCommand = kMediaServerStartCommand;
        std::string stopCommand = kMediaServerStopCommand;
        std::chrono::milliseconds firstRestartDelay = kDefaultRestartDelay;
    };

    explicit MediaServer(Options options);
    // Ends the supervision without stopping a running server.
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Starts the server in the background (it has been spawned when this
    // returns) and supervises it from a task of its own.
    // A second start() while supervising does nothing. A start failure (the
    // program is missing) is logged and retried with the same back-off.
    void start();

    // Ends the supervision, runs the stop command and waits for it, and waits
    // until the supervised server has been reaped. killall failing (no server
    // running) is logged by the runner and otherwise ignored. Does nothing
    // more than the stop command when not supervising.
    void stop();

    // True between start() and stop().
    bool supervising() const;

  private:
    struct State;
    struct Run;
    // The supervising task's loop: watches `first`, then runs the server
    // again and again while `served` is the wanted generation.
    static void supervise(const std::shared_ptr<State>& state, const Options& options,
                          unsigned served, std::shared_ptr<Run> first);
    // Starts one server, whose end the run records.
    static std::shared_ptr<Run> launch(const std::shared_ptr<State>& state, const Options& options);

    const Options options_;
    // Shared with the supervising task and the servers' finish callbacks,
    // which may outlive this object.
    std::shared_ptr<State> state_;
};

// The agent's media server, built on first use with the built-in commands and
// BREVALT_AGENT_MEDIA_SERVER_RESTART_MS as the first restart delay. Never
// destroyed: the agent ends with _exit while tasks still run.
MediaServer& mediaServer();

// mediaServer().start() and mediaServer().stop(), for the agent's start-up,
// exit and the tray menu's Start and Stop items.
void startMediaServer();
void stopMediaServer();

}  // namespace brevalt
