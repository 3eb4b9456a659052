// Helpers of the agent's HTTP and end-to-end tests: the stand-in relay and
// its record files, and whether a process still runs. What every test uses
// (folders, waiting, child programs, captured standard error) comes from
// common/test_support/. For tests only; not thread-safe unless noted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support/child_program.h"
#include "common/test_support/stderr_capture.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"

namespace brevalt::test {

namespace fs = std::filesystem;

// One start of the stand-in relay, from ./stand_in/<sn>.starts.
struct RelayStart {
    pid_t pid;
    std::string uid;
    bool keepAliveBlockedAtStart;
};
std::vector<RelayStart> relayStarts(const fs::path& resources, const std::string& sn);
int keepAliveCount(const fs::path& resources, pid_t relay);  // -1 when unknown
bool processAlive(pid_t pid);                                // false also for a zombie

// Installs the stand-in relay as <resources>/brtpservice.
void installStandInRelay(const fs::path& resources);

}  // namespace brevalt::test
