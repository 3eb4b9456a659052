#include "tools/launcher/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/cli_command.h"
#include "common/edition.h"
#include "common/file_text.h"
#include "common/https_client.h"
#include "common/installed_version.h"
#include "common/log.h"
#include "common/resources.h"
#include "common/settings.h"
#include "common/web_service.h"

namespace brevalt {
namespace {

constexpr const char* kLocalFile = "local";

HttpsOptions requestOptions() {
    HttpsOptions options;
    const std::chrono::milliseconds timeout(
        settingInt("BREVALT_LAUNCHER_TIMEOUT_MS", 10000, 1, 600000));
    options.connectTimeout = timeout;
    options.totalTimeout = timeout;
    options.maxBodyBytes = 64 * 1024;
    return options;
}

std::vector<std::string> splitAtSlashes(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t slash = text.find('/', at);
        parts.push_back(text.substr(at, slash == std::string::npos ? slash : slash - at));
        if (slash == std::string::npos) return parts;
        at = slash + 1;
    }
}

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isLetter(char c) {
    return isLower(c) || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool exists(const std::string& path) {
    struct stat status;
    // An error other than ENOENT, such as a denied folder, counts as existing, so markLocal() is
    // not run for a path that merely could not be examined.
    return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

bool isLocaleCode(const std::string& code) {
    // The size check comes first, which keeps the indexes below in range.
    if (code.size() != 2 && code.size() != 5) return false;
    if (!isLower(code[0]) || !isLower(code[1])) return false;
    return code.size() == 2 || (code[2] == '-' && isLetter(code[3]) && isLetter(code[4]));
}

void markLocal() {
    HttpsOptions options = requestOptions();
    options.followRedirects = false;
    const HttpsReply reply = httpsGet(localeProbeAddress(), options);
    if (!reply.ok) {
        Error(reply.error);
        return;
    }
    const std::vector<std::string> parts = splitAtSlashes(reply.location);
    if (parts.size() < 4 || !isLocaleCode(parts[3])) {
        Error("url error:", reply.location);
        return;
    }
    Infof("location:%s", parts[3]);
    writeFileText(kLocalFile, parts[3], 0666);  // a failure to write is ignored
}

std::string newVersion(AgentVersion& agver) {
    const HttpsReply reply =
        httpsGet(webServiceBase() + "/agent_version?os=macos", requestOptions());
    if (!reply.ok) {
        Error(reply.error);
        return {};
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() turns down
    // like an array or a number.
    const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (!answer.is_object()) {
        Error("version answer is no JSON object: ", reply.body);
        return {};
    }
    // Filled apart from `agver`, so a member of the wrong type leaves the caller's value
    // untouched. A missing member stays empty.
    AgentVersion parsed;
    for (auto [member, field] : {std::pair{"version", &parsed.version}, std::pair{"os", &parsed.os},
                                 std::pair{"url", &parsed.url}}) {
        if (!answer.contains(member)) continue;
        if (!answer[member].is_string()) {
            Error("version answer: ", member, " is no string");
            return {};
        }
        *field = answer[member].get<std::string>();
    }
    agver = parsed;
    Infof("{Version:%s Os:%s Url:%s}", agver.version, agver.os, agver.url);
    return agver.url;
}

int runLauncher() {
    if (::chdir(resourcesFolder().c_str()) != 0) {
        // Relative paths then resolve in the starting folder; nothing better.
    }
    if (!exists(kLocalFile)) markLocal();
    const std::string installed = readVersion(edition().agentFile);
    Infof("**** launcher start ver:%s******", installed);

    // Waited for, so it cannot end the media server the agent starts next.
    CliCommand("killall brrtmpsrv", /*background=*/false);

    AgentVersion agver;
    newVersion(agver);
    if (!agver.version.empty() && agver.version != installed) {
        // Any other version is installed, an older one too: that is how the
        // service takes a bad release back.
        if (!isVersionArgument(agver.version)) {
            Error("not a version: ", agver.version, ", no update");
        } else if (!isArchiveAddress(agver.url)) {
            Error("not an update archive address: ", agver.url, ", no update");
        } else {
            // Both are free of blanks, so each stays one argument.
            CliCommand("./ota " + agver.version + " " + agver.url, /*background=*/false);
        }
    }
    CliCommand(edition().agentFile, /*background=*/false);
    return 0;
}

}  // namespace brevalt
