/*
 * Keeps one record per serial number for the relay last started for it, so a new start can kill
 * the older one. Every method holds AgentMapMutex throughout, and removeIfCurrent drops a record
 * once its child has ended.
 */
#include "agent/agent_map.h"

#include <csignal>

#include "common/log.h"

namespace brevalt {

CliResult AgentMap::restart(const std::string& sn, const StartRelay& start) {
    std::lock_guard<std::mutex> lock(AgentMapMutex);
    const auto older = am.find(sn);
    if (older != am.end()) {
        older->second.cmd->sendSignal(SIGKILL);  // the relay may have ended already
        Infof("%s is running, restart it", sn.c_str());
    }
    CliResult result = start();
    // A child that ends at once is not forgotten too early: removeIfCurrent waits for the mutex
    // until this record exists.
    if (result.child) am[sn] = Agent{result.child, std::chrono::steady_clock::now()};
    return result;
}

long long AgentMap::keepAlive(const std::string& sn) {
    std::lock_guard<std::mutex> lock(AgentMapMutex);
    const auto record = am.find(sn);
    if (record == am.end()) return 0;
    record->second.cmd->sendSignal(SIGUSR1);  // an ended relay just misses it
    const auto age = std::chrono::steady_clock::now() - record->second.start;
    // The cast drops the fraction: 59.9 seconds gives 59, and a relay younger than a second gives
    // 0, as a missing record does.
    return std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

void AgentMap::removeIfCurrent(const std::string& sn, const ChildHandle& child) {
    std::lock_guard<std::mutex> lock(AgentMapMutex);
    const auto record = am.find(sn);
    if (record != am.end() && record->second.cmd == child) am.erase(record);
}

ChildHandle AgentMap::find(const std::string& sn) const {
    std::lock_guard<std::mutex> lock(AgentMapMutex);
    const auto record = am.find(sn);
    return record == am.end() ? nullptr : record->second.cmd;
}

}  // namespace brevalt
