#include "tests/e2e/agent/test_support.h"

#include <cstdlib>
#include <sstream>

namespace brevalt::test {

std::vector<RelayStart> relayStarts(const fs::path& resources, const std::string& sn) {
    std::vector<RelayStart> starts;
    std::istringstream lines(readFile(resources / "stand_in" / (sn + ".starts")));
    RelayStart start;
    int blocked;
    while (lines >> start.pid >> start.uid >> blocked) {
        start.keepAliveBlockedAtStart = blocked == 1;
        starts.push_back(start);
    }
    return starts;
}

int keepAliveCount(const fs::path& resources, pid_t relay) {
    const std::string count = readFile(resources / "stand_in" / (std::to_string(relay) + ".usr1"));
    return count.empty() ? -1 : std::atoi(count.c_str());
}

bool processAlive(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (status.empty()) return false;
    const size_t close = status.rfind(')');
    return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

void installStandInRelay(const fs::path& resources) {
    fs::copy_file(BREVALT_STAND_IN_RELAY, resources / "brtpservice",
                  fs::copy_options::overwrite_existing);
    fs::permissions(resources / "brtpservice", fs::perms(0755));
}

}  // namespace brevalt::test
