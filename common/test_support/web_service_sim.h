// Test helper: runs sim/web_service.py (the web service and log store over
// HTTPS with a test CA of its own) as a child process and talks to its
// control channel. For tests only; one thread uses an instance. The
// simulator ends (SIGTERM, waited for) when the instance goes.
//
// Run the test in a network namespace of its own: the ports are fixed.
#pragma once

#include <string>

#include "common/test_support/child_program.h"

namespace brevalt {

class WebServiceSim {
  public:
    static constexpr int kHttpsPort = 44301;
    static constexpr int kHttpPort = 44302;
    static constexpr int kControlPort = 44303;

    // Starts the simulator with `folder` for its certificates and uploads
    // and waits (up to 20 s) until it is ready. ok() tells whether it came.
    explicit WebServiceSim(const std::string& folder);
    ~WebServiceSim();
    WebServiceSim(const WebServiceSim&) = delete;
    WebServiceSim& operator=(const WebServiceSim&) = delete;

    bool ok() const { return ready_; }

    // "https://127.0.0.1:44301" and the plain-http twin.
    static std::string httpsBase();
    static std::string httpBase();

    // The CA file a client must trust, and the folder of stored uploads.
    std::string caFile() const { return folder_ + "/ca.pem"; }
    std::string uploadsFolder() const { return folder_ + "/uploads"; }

    // Sends one control line; returns the answer without its newline, or ""
    // when the channel fails.
    std::string command(const std::string& line);

  private:
    std::string folder_;
    ChildProgram child_;
    bool ready_ = false;
};

}  // namespace brevalt
