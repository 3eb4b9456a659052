// Helpers of the agent's HTTP and end-to-end tests: temporary resources
// folders, the stand-in relay's record files, waiting, captured standard
// error and child programs. For tests only; not thread-safe unless noted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevalt::test {

namespace fs = std::filesystem;

// A fresh folder below /tmp, removed with everything in it.
class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string readFile(const fs::path& path);  // empty when unreadable
void writeFile(const fs::path& path, const std::string& content);

// Polls `condition` every 20 ms until it holds or `timeout` has passed.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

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

// Sends this process's standard error to a file while it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const;

  private:
    TempFolder folder_;
    int savedStderr_;
};

// A child program with its standard output and error in files.
class ChildProgram {
  public:
    // `environment` entries ("K=V") are added to this process's environment;
    // entries "K=" remove K.
    ChildProgram(const std::vector<std::string>& argv, const fs::path& workingDirectory,
                 const std::vector<std::string>& environment, const fs::path& outputFile);
    ~ChildProgram();  // kills (SIGKILL) and reaps a child still running
    pid_t pid() const { return pid_; }
    // Waits for the end; returns the wait status, or -1 after `timeout`.
    int waitExit(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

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
// there) and `environment` added, output in <resources>/agent.stderr.
std::unique_ptr<ChildProgram> startAgentProgram(const fs::path& resources,
                                                const std::vector<std::string>& environment = {});

// Runs `command` through /bin/sh and returns its standard output.
std::string runCommand(const std::string& command, int* exitStatus = nullptr);

}  // namespace brevalt::test
