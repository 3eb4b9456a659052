/*
 * Carries out one update as a chain of steps: download, digest check, open, unpack. Each step runs
 * only if the one before it succeeded, and the first failure becomes the result, with that step's
 * row and the error's text. Nothing is unpacked until the file's digest equals the one in the
 * address. update() holds the mutex over the whole chain, because all calls share one archive
 * path.
 */
#include "tools/ota/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "common/web_service.h"
#include "tools/ota/archive_digest.h"

namespace brevalt {
namespace {

// The reason phrases of the statuses an archive host answers with; others
// show the number alone.
std::string statusLine(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {410, "Gone"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    std::string line = std::to_string(status);
    for (const auto& [code, phrase] : phrases) {
        // 404 gives "404 Not Found", while a status missing from the table, such as 418, stays
        // "418".
        if (code == status) line += std::string(" ") + phrase;
    }
    return line;
}

}  // namespace

UpdateSettings UpdateSettings::fromEnvironment() {
    UpdateSettings settings;
    settings.download.connectTimeout =
        std::chrono::milliseconds(settingInt("BREVALT_OTA_CONNECT_MS", 10000, 1, 600000));
    settings.download.stallTimeout =
        std::chrono::milliseconds(settingInt("BREVALT_OTA_STALL_MS", 30000, 1, 3600000));
    settings.download.totalTimeout =
        std::chrono::milliseconds(settingInt("BREVALT_OTA_TOTAL_MS", 1800000, 1, 86400000));
    // 512ll << 20 is 512 MiB and 1ll << 40 is 1 TiB. The ll suffix keeps the shifts in 64 bits; a
    // 32-bit int would overflow. The unpacked size below has its own limit, since a small archive
    // can expand to a large one.
    settings.download.maxBodyBytes = static_cast<std::size_t>(
        settingInt("BREVALT_OTA_MAX_ARCHIVE_BYTES", 512ll << 20, 1, 1ll << 40));
    settings.unpack.maxTotalBytes = static_cast<std::uint64_t>(
        settingInt("BREVALT_OTA_MAX_UNPACKED_BYTES", 2ll << 30, 1, 1ll << 42));
    return settings;
}

std::string downloadFile(const std::string& path, const std::string& url,
                         const HttpsOptions& options) {
    if (!isArchiveAddress(url)) return "not an update archive address: " + url;
    // A missing old file is the normal case, so ENOENT is no error. Any other failure stops here,
    // before a request is made.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return "remove " + path + ": " + std::strerror(errno);
    }
    HttpsOptions get = options;
    get.followRedirects = true;
    const HttpsReply reply = httpsGetToFile(url, path, get);
    std::string error;
    if (!reply.ok) {
        // reply.error covers a request that did not complete. An answer such as 404 does complete,
        // so its status is checked separately.
        error = reply.error;
    } else if (reply.status != 200) {
        error = "bad status: " + statusLine(reply.status);
    }
    // Runs for both kinds of failure, so neither a partial body nor an error page is left at the
    // archive path.
    if (!error.empty()) ::unlink(path.c_str());
    return error;
}

Updater::Updater(std::string url, UpdateSettings settings)
    : url_(std::move(url)), settings_(std::move(settings)) {}

std::optional<ErrResp> Updater::update() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<ErrResp> failure = updateLocked();
    if (failure) Error(failure->json());
    return failure;
}

std::optional<ErrResp> Updater::updateLocked() {
    const std::string& archive = settings_.archivePath;
    if (std::string error = downloadFile(archive, url_, settings_.download); !error.empty()) {
        return stepFailure(UpdateStep::Download, error);
    }

    std::string fileDigest;
    if (std::string error = genMd5(archive, fileDigest); !error.empty()) {
        return stepFailure(UpdateStep::Digest, error);
    }
    Infof("filemd5:%s", fileDigest);
    // Taken from the address the updater was given, not from a redirect's target, so redirects do
    // not change the expected digest.
    const std::string announced = digestInAddress(url_);
    Infof("rightmd5:%s", announced);
    // An exact text comparison: the same digest in upper case does not match. The archive stays on
    // disk after this failure and is removed by the next download.
    if (fileDigest != announced) return stepFailure(UpdateStep::Digest, "md5 is incorrect");

    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return stepFailure(UpdateStep::Open, "open " + archive + ": " + std::strerror(errno));
    }
    // The result is kept until the descriptor is closed, so success and failure both release it.
    const std::string error = decompress(fd, settings_.folder, settings_.unpack);
    ::close(fd);
    if (!error.empty()) return stepFailure(UpdateStep::Unpack, error);
    return std::nullopt;
}

}  // namespace brevalt
