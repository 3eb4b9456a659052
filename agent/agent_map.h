// The agent's record of the relays it runs: one `Agent` per camera serial
// number, guarded by one mutex.
//
// Every operation takes the map's mutex itself and is safe to call from any
// task (HTTP connection tasks and the relays' waiter tasks). The start of a
// relay runs under the mutex as a whole (look up, kill the older relay,
// start, record), so two starts of one camera leave exactly one recorded
// relay.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/cli_command.h"

namespace brevalt {

// One running relay: its child-process handle and when it was started.
struct Agent {
    ChildHandle cmd;
    std::chrono::steady_clock::time_point start;
};

class AgentMap {
  public:
    using StartRelay = std::function<CliResult()>;

    AgentMap() = default;
    AgentMap(const AgentMap&) = delete;
    AgentMap& operator=(const AgentMap&) = delete;

    // Under the mutex: kills (signal 9) the relay recorded for `sn`, if any,
    // runs `start`, and records the child it returns, replacing the older
    // record. When `start` fails nothing is recorded (the older relay stays
    // killed; its record goes when its end is processed). Returns what
    // `start` returned. `start` must not call back into this map.
    CliResult restart(const std::string& sn, const StartRelay& start);

    // Under the mutex: sends the keep-alive signal to the relay of `sn` and
    // returns its age in whole seconds; 0 and no signal without a record.
    long long keepAlive(const std::string& sn);

    // Under the mutex: removes the record of `sn` if it still holds `child`;
    // a newer relay's record is left alone. Called when `child` has ended.
    void removeIfCurrent(const std::string& sn, const ChildHandle& child);

    // The handle recorded for `sn`, or null.
    ChildHandle find(const std::string& sn) const;

  private:
    mutable std::mutex AgentMapMutex;
    std::map<std::string, Agent> am;
};

}  // namespace brevalt
