// Helpers of the agent's HTTP and end-to-end tests: the stand-in relay and
// its record files, and whether a process still runs. What every test uses
// (folders, waiting, child programs, captured standard error) comes from
// common/test_support/. For tests only; not thread-safe unless noted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

// Fills <resources> from the assembled bundle: the agent, nginx.conf,
// language.json and www/, empty logs/ and temp/, Debian's nginx as
// brrtmpsrv and the stand-in relay.
void installBundle(const fs::path& bundle, const fs::path& resources);

// A plain TCP client for requests no HTTP library sends (pipelined, cut,
// oversized, trickled), from a source address of its choice on loopback.
class RawClient {
  public:
    // Connects from `source` (any 127.x.y.z) to 127.0.0.1:`port`; ok()
    // tells whether it worked.
    RawClient(int port, const std::string& source = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Sends all of `bytes`; false when the peer has closed.
    bool send(const std::string& bytes);
    // What arrives until the peer closes or `timeout` passes.
    std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the peer has closed its side (it reads end of file or an
    // error within `timeout`); data that arrives first is dropped.
    bool closedByPeer(std::chrono::milliseconds timeout);

  private:
    // Receives until the peer closes (true) or the time is up (false),
    // appending what arrives to `kept` unless it is null.
    bool receiveUntilClosed(std::chrono::milliseconds timeout, std::string* kept);

    int fd_ = -1;
};

// Starts <resources>/BrevaltAgent from "/", with no resources setting (it
// finds its folder itself), HOME in <resources> (its login item stays
// there) and `environment` added, output in `output` (default
// <resources>/agent.stderr). `prefix` runs before it and execs it (prlimit,
// setpriv), so the program keeps the child's pid.
std::unique_ptr<ChildProgram> startAgentProgram(const fs::path& resources,
                                                const std::vector<std::string>& environment = {},
                                                const std::vector<std::string>& prefix = {},
                                                const fs::path& output = {});

}  // namespace brevalt::test
