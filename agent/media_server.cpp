#include "agent/media_server.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/cli_command.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/task_start.h"

namespace brevalt {

struct MediaServer::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts start() and stop() calls; a supervising task serves the value
    // it was started with and ends once it changes.
    unsigned generation = 0;
    // The generation of the latest stop whose stop command has finished.
    unsigned stopDone = 0;
    bool supervising = false;
    // The generation the supervising task serves, 0 while none runs. A stop
    // waits for the task it ended, never for one a later start made.
    unsigned taskServing = 0;
    // Stops whose command has not finished yet; a start waits for them.
    unsigned stopsRunning = 0;

    bool wanted(unsigned served) const { return supervising && generation == served; }
};

using std::chrono::milliseconds;

// One supervised run: started, then ended (its finish callback has run).
struct MediaServer::Run {
    CliResult started;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    bool ended = false;  // guarded by the state's mutex
};

std::shared_ptr<MediaServer::Run> MediaServer::launch(const std::shared_ptr<State>& state,
                                                      const Options& options) {
    auto run = std::make_shared<Run>();
    run->started =
        CliCommand(options.startCommand, /*background=*/true, [state, run](const ChildHandle&) {
            std::lock_guard<std::mutex> guard(state->mutex);
            run->ended = true;
            state->changed.notify_all();
        });
    return run;
}

void MediaServer::supervise(const std::shared_ptr<State>& state, const Options& options,
                            unsigned served, std::shared_ptr<Run> first) {
    milliseconds delay = options.firstRestartDelay;
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->wanted(served) || first) {
        std::shared_ptr<Run> run = std::move(first);
        if (!run) {
            lock.unlock();
            run = launch(state, options);
            lock.lock();
        }
        const CliResult& started = run->started;

        std::string why;
        if (started.child) {
            state->changed.wait(lock, [&] { return run->ended || !state->wanted(served); });
            // Stopped while it runs: the stop command normally ends it, and
            // must find it running (it reports failure otherwise), so the
            // server is left alone until that command has finished.
            state->changed.wait(lock, [&] { return run->ended || state->stopDone > served; });
            if (!run->ended) {
                // A server started just after that command ran is ended
                // here, through its own handle, so none outlives a stop.
                started.child->sendSignal(SIGTERM);
                state->changed.wait(lock, [&] { return run->ended; });
            }
            why = "it ended with " + describeWaitStatus(started.child->waitStatus());
        } else {
            why = "it could not be started: " + started.error;
        }
        if (!state->wanted(served)) break;

        if (std::chrono::steady_clock::now() - run->at >= MediaServer::kSteadyRun) {
            delay = options.firstRestartDelay;
        }
        Errorf("media server stopped while the service is on (%s); starting it again in %dms", why,
               static_cast<long long>(delay.count()));
        // What is left of it (worker processes of a killed master still hold
        // its ports) would keep the next one from listening.
        lock.unlock();
        CliCommand(options.stopCommand, /*background=*/false);
        lock.lock();
        state->changed.wait_for(lock, delay, [&] { return !state->wanted(served); });
        delay = std::min(delay * 2, MediaServer::kMaxRestartDelay);
    }
    if (state->taskServing == served) state->taskServing = 0;
    state->changed.notify_all();
}

MediaServer::MediaServer(Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

MediaServer::~MediaServer() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->supervising = false;
    // No stop command follows: the task need not wait for one.
    state_->stopDone = ++state_->generation;
    state_->changed.notify_all();
}

void MediaServer::start() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->supervising) return;
    // A stop under way (Exit or SIGTERM while Start is clicked) finishes
    // first, and so does the task of an earlier start: two servers never run
    // side by side, and the stop never sees a task it did not end.
    if (state_->stopsRunning > 0 || state_->taskServing != 0) {
        Info("media server: start waits for the stop under way");
    }
    state_->changed.wait(lock,
                         [&] { return state_->stopsRunning == 0 && state_->taskServing == 0; });
    if (state_->supervising) return;  // another start came first
    state_->supervising = true;
    const unsigned served = ++state_->generation;
    state_->taskServing = served;
    lock.unlock();
    // The first server starts here, before start() returns, as the agent's
    // start-up and the menu's Start item expect.
    std::shared_ptr<Run> first = launch(state_, options_);
    // Without a task the first server runs on, without restarts.
    if (!startDetachedTask("media server supervision",
                           [state = state_, options = options_, served, first] {
                               supervise(state, options, served, first);
                           })) {
        lock.lock();
        state_->supervising = false;
        if (state_->taskServing == served) state_->taskServing = 0;
        state_->changed.notify_all();
    }
}

void MediaServer::stop() {
    unsigned stopping;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->supervising = false;
        stopping = ++state_->generation;
        ++state_->stopsRunning;
        state_->changed.notify_all();
    }
    CliCommand(options_.stopCommand, /*background=*/false);
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopDone = std::max(state_->stopDone, stopping);
    --state_->stopsRunning;
    state_->changed.notify_all();
    state_->changed.wait(
        lock, [&] { return state_->taskServing == 0 || state_->taskServing > stopping; });
}

bool MediaServer::supervising() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->supervising;
}

MediaServer& mediaServer() {
    static MediaServer* const instance = [] {
        MediaServer::Options options;
        options.firstRestartDelay = milliseconds(settingInt(
            "BREVALT_AGENT_MEDIA_SERVER_RESTART_MS", MediaServer::kDefaultRestartDelay.count(), 1,
            MediaServer::kMaxRestartDelay.count()));
        return new MediaServer(std::move(options));
    }();
    return *instance;
}

void startMediaServer() {
    mediaServer().start();
}

void stopMediaServer() {
    mediaServer().stop();
}

}  // namespace brevalt
