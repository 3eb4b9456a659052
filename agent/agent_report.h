// The agent's report to the web service and the log upload it may ask for.
//
// Once at start and then every hour the agent sends the user identifier of
// the last started relay (./uid) and its version:
//   GET <web service>/agent_version/agent_info_exchange?uid=..&version=..&os=macos
// The reply is a JSON object whose string member "action" is empty or
// "uploadlog". "uploadlog" writes the marker ./uploadlog, packs logs/ into
// ./agent-log.tgz and PUTs it to <log store>/brevalt-log/agent-logs-<uid>.tgz;
// only a 2xx reply of the store removes the marker, whatever its body (one
// cut short or beyond the cap included).
//
// Every request has a connect and a total time-out, so a stuck service
// cannot stop later reports. A report that cannot reach the service (no
// reply head) shows the stop image and is retried after a minute; one whose
// reply cannot be read or understood waits the hour and leaves the image
// alone; one that was understood lets the image follow the service flag
// (status_image.h).
//
// One task runs the loop; the object is not meant for several at once. The
// working directory must be the resources folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/status_image.h"
#include "common/https_client.h"

namespace brevalt {

struct ReportConfig {
    std::string webService;  // base address, no trailing "/"
    std::string logStore;
    HttpsOptions reportOptions;
    HttpsOptions uploadOptions;
    std::chrono::milliseconds normalPeriod{3600 * 1000};
    std::chrono::milliseconds retryPeriod{60 * 1000};

    // From the BREVALT_... settings (README), with the built-in values.
    static ReportConfig fromSettings();
};

class AgentReport {
  public:
    AgentReport(ReportConfig config, StatusImage& image);

    // One report with this version text; returns the wait before the next.
    std::chrono::milliseconds reportAgent(const std::string& version);

    // Packs and uploads the logs when ./uploadlog exists; always ends with
    // "uploadlog ok!".
    void uploadlog();

    // The loop: a report at once, then one after each wait. `sleep` waits
    // the given time and returns false to end the loop (the agent's never
    // does).
    void run(const std::string& version,
             const std::function<bool(std::chrono::milliseconds)>& sleep);

    const std::string& uid() const { return uid_; }

  private:
    bool tgzlog();

    ReportConfig config_;
    StatusImage& image_;
    std::string uid_;
};

// "1.0.4-" and the build description escaped as a query component.
std::string reportVersionText(const std::string& version, const std::string& buildDescription);

// Starts the agent's report loop on a task of its own.
void startReportLoop(const std::string& versionText);

}  // namespace brevalt
