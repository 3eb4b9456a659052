#include "agent/agent_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/log_archive.h"
#include "agent/web_service.h"
#include "common/file_text.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/task_start.h"
#include "common/url_escape.h"

namespace brevalt {
namespace {

constexpr const char* kUidPath = "./uid";
constexpr const char* kMarkerPath = "./uploadlog";
constexpr const char* kArchivePath = "./agent-log.tgz";
constexpr const char* kLogsFolder = "./logs";
// A day in milliseconds, 86,400,000, handed to settingInt with each of the durations below.
constexpr long long kDay = 24LL * 3600 * 1000;

// A report's reply is a small JSON object; anything longer is not one.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The reply's "action": false when the body is not a JSON object whose
// "action", when present, is a string (null counts as empty).
bool parseReply(const std::string& body, std::string& action, std::string& error) {
    // With exceptions off, malformed text, an empty body included, yields a discarded value
    // instead of a throw that would end the report task.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        error = "invalid character in the report's reply: not JSON";
        return false;
    }
    // A bare null counts as a reply without an action, and the caller's empty string stays as it
    // is.
    if (json.is_null()) return true;
    if (!json.is_object()) {
        error = "the report's reply is not a JSON object";
        return false;
    }
    const auto found = json.find("action");
    if (found == json.end() || found->is_null()) return true;
    if (!found->is_string()) {
        error = "the report's reply: action is not a string";
        return false;
    }
    action = found->get<std::string>();
    return true;
}

}  // namespace

ReportConfig ReportConfig::fromSettings() {
    ReportConfig config;
    config.webService = webServiceBase();
    config.logStore = logStoreBase();
    // One connect time-out serves both requests, while the total time-outs differ because an
    // archive takes longer to send than a report.
    const std::chrono::milliseconds connect(
        settingInt("BREVALT_HTTPS_CONNECT_TIMEOUT_MS", 10'000, 1, kDay));
    config.reportOptions.connectTimeout = connect;
    config.reportOptions.totalTimeout =
        std::chrono::milliseconds(settingInt("BREVALT_REPORT_TIMEOUT_MS", 30'000, 1, kDay));
    config.reportOptions.maxBodyBytes = kMaxReplyBytes;
    config.uploadOptions.connectTimeout = connect;
    config.uploadOptions.totalTimeout =
        std::chrono::milliseconds(settingInt("BREVALT_UPLOAD_TIMEOUT_MS", 600'000, 1, kDay));
    config.uploadOptions.maxBodyBytes = kMaxReplyBytes;
    config.normalPeriod =
        std::chrono::milliseconds(settingInt("BREVALT_REPORT_PERIOD_MS", 3600'000, 1, kDay));
    config.retryPeriod =
        std::chrono::milliseconds(settingInt("BREVALT_REPORT_RETRY_MS", 60'000, 1, kDay));
    return config;
}

AgentReport::AgentReport(ReportConfig config, StatusImage& image)
    : config_(std::move(config)), image_(image) {}

std::chrono::milliseconds AgentReport::reportAgent(const std::string& version) {
    std::string content;
    if (readFileText(kUidPath, content) != 0 || content.empty()) {
        Error("no uid");
        return config_.normalPeriod;
    }
    uid_ = content;

    const std::string address = config_.webService +
                                "/agent_version/agent_info_exchange?uid=" + queryEscape(uid_) +
                                "&version=" + version + "&os=macos";
    Infof("GET %s", address.c_str());
    const HttpsReply reply = httpsGet(address, config_.reportOptions);
    if (!reply.answered) {
        Error(reply.error);
        image_.reportDone(false);
        return config_.retryPeriod;
    }
    if (!reply.ok) {
        // The service was reached; only its reply could not be read (cut
        // short, or beyond the cap): the image stays, the hour is waited.
        Error(reply.error);
        return config_.normalPeriod;
    }

    std::string action;
    std::string error;
    if (!parseReply(reply.body, action, error)) {
        Error(error);
        return config_.normalPeriod;
    }
    image_.reportDone(true);
    Infof("{Action:%s}", action.c_str());

    if (action.empty()) {
        Info("no action");
    } else if (action == "uploadlog") {
        writeFileText(kMarkerPath, "uploadlog", 0660);  // a failure shows in uploadlog()
        uploadlog();
    } else {
        Errorf("unknow action:%s", action.c_str());
    }
    return config_.normalPeriod;
}

bool AgentReport::tgzlog() {
    std::string archive;
    std::string error;
    if (!compressFolder(kLogsFolder, {kMarkerPath, kArchivePath}, archive, error)) {
        Error(error);
        return false;
    }
    // The result is an errno value, 0 on success, so the message uses it and not errno.
    if (const int err = writeFileText(kArchivePath, archive, 0660); err != 0) {
        Errorf("write %s: %s", kArchivePath, std::strerror(err));
        return false;
    }
    return true;
}

void AgentReport::uploadlog() {
    if (::access(kMarkerPath, F_OK) == 0) {
        ::unlink(kArchivePath);
        if (!tgzlog()) {
            // Logged where it failed; the marker stays.
        } else if (::chmod(kArchivePath, 0660) != 0) {
            Errorf("chmod %s: %s", kArchivePath, std::strerror(errno));
        } else {
            const std::string address =
                config_.logStore + "/brevalt-log/agent-logs-" + pathEscape(uid_) + ".tgz";
            const HttpsReply reply = httpsPutFile(address, kArchivePath, config_.uploadOptions);
            if (!reply.answered) {
                Error(reply.error);
            } else {
                if (reply.ok) {
                    Infof("%s", reply.body.c_str());
                } else {
                    Error(reply.error);
                }
                // The store took the archive whatever its reply's body.
                if (reply.status >= 200 && reply.status < 300) {
                    ::unlink(kMarkerPath);
                } else {
                    Errorf("log upload refused with status %d", reply.status);
                }
            }
        }
    }
    Info("uploadlog ok!");
}

void AgentReport::run(const std::string& version,
                      const std::function<bool(std::chrono::milliseconds)>& sleep) {
    // The report comes first in each round, so one is sent before the first wait, and a false from
    // sleep ends the loop without another.
    while (sleep(reportAgent(version))) {
    }
}

// Only the description is escaped: "1.0.4" and "abc=1" give "1.0.4-abc%3D1".
std::string reportVersionText(const std::string& version, const std::string& buildDescription) {
    return version + "-" + queryEscape(buildDescription);
}

void startReportLoop(const std::string& versionText) {
    startDetachedTask("agent report", [versionText] {
        AgentReport report(ReportConfig::fromSettings(), statusImage());
        report.run(versionText, [](std::chrono::milliseconds wait) {
            std::this_thread::sleep_for(wait);
            return true;
        });
    });
}

}  // namespace brevalt
