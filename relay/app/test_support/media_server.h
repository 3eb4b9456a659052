// The bundle's media server (nginx with the RTMP module and the bundle's
// nginx.conf) for the relay's tests, run from a fresh folder of its own.
// It listens on 127.0.0.1:1935, so tests that use it run in a network
// namespace of their own. Tests only; one owner thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/test_support/temp_folder.h"

class MediaServer {
  public:
    MediaServer();
    ~MediaServer();  // stops a server still running
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Starts the server and waits until it accepts RTMP connections; false
    // when it did not within 10 s.
    bool start();
    // Ends the server (master and worker) and waits until the port is closed.
    void stop();
    bool running() const { return pid_ > 0; }
    std::string folder() const { return folder_.path().string(); }

  private:
    brevalt::TempFolder folder_;
    pid_t pid_ = -1;
};

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool acceptsConnections(int port);
