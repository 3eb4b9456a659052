// The update itself: download the archive, check it against the digest in
// its own file name, unpack it over the resources folder.
//
// update() runs one call at a time (a second call waits for the first and
// then runs in full), since the window and the local endpoint both write
// and unpack the same archive file. It may be called from any thread and
// blocks for the whole update; every request has its time-outs, so it
// always ends.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/https_client.h"
#include "tools/ota/archive_unpack.h"
#include "tools/ota/err_resp.h"

namespace brevalt {

struct UpdateSettings {
    std::string archivePath = "./ota.tgz";
    std::string folder = "./";
    HttpsOptions download;
    UnpackLimits unpack;

    // The built-in values, with the BREVALT_OTA_... settings applied.
    static UpdateSettings fromEnvironment();
};

class Updater {
  public:
    Updater(std::string url, UpdateSettings settings);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Empty on success; else the failing step's row with the error's text as
    // detail, the error logged at error level.
    std::optional<ErrResp> update();

    const UpdateSettings& settings() const { return settings_; }

  private:
    std::optional<ErrResp> updateLocked();

    const std::string url_;
    const UpdateSettings settings_;
    std::mutex mutex_;
};

// GET `url` into `path` (any old file there is removed first, so a link is
// not written through). Only an archive address (web_service.h) is fetched;
// a status other than 200 fails with "bad status: 404 Not Found". A failure
// removes the partial file. Empty on success, else the error's text.
std::string downloadFile(const std::string& path, const std::string& url,
                         const HttpsOptions& options);

}  // namespace brevalt
