/*
 * Runs HTTPS GET and PUT transfers with libcurl, one fresh handle for each call. The public
 * functions set up a Transfer with a body sink, and for PUT an open descriptor, then hand it to
 * perform, which sets the options, runs the blocking transfer and turns the outcome into an
 * HttpsReply. While curl runs, onBody and onUpload work on that same Transfer, and the flags they
 * leave there tell perform why a transfer was cut short.
 */
#include "common/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "common/file_text.h"
#include "common/settings.h"

namespace brevalt {
namespace {

constexpr long kMaxRedirects = 5;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the reply body goes: a sink takes each piece and says whether it was
// stored.
using BodySink = std::function<bool(const char* data, size_t size)>;

// Lives on the caller's stack for one transfer; curl holds only a pointer to it, so it must
// outlive curl_easy_perform. The descriptor stays the caller's to close.
struct Transfer {
    BodySink sink;
    std::size_t maxBodyBytes = 0;
    std::size_t received = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    int uploadFd = -1;
    bool uploadFailed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    // received never exceeds maxBodyBytes, so the subtraction cannot wrap. With a limit of 10 and
    // 8 received, a piece of 3 is refused whole, as 3 > 2; returning 0 for it makes curl abort.
    if (length > transfer->maxBodyBytes - transfer->received) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->received += length;
    if (!transfer->sink(data, length)) {
        transfer->sinkFailed = true;
        return 0;
    }
    return length;
}

size_t onUpload(char* buffer, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    for (;;) {
        const ssize_t n = ::read(transfer->uploadFd, buffer, size * count);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        transfer->uploadFailed = true;
        return CURL_READFUNC_ABORT;
    }
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpsReply perform(const std::string& url, const HttpsOptions& options, Transfer& transfer,
                   bool put) {
    initCurlOnce();
    HttpsReply reply;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    CURL* c = curl.get();
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Holds for each hop, so a redirect to plain http fails instead of being followed.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = settingString("BREVALT_CA_FILE", "");
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    if (options.stallTimeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Curl takes whole seconds, so the time is rounded up: 1500 ms gives 2, and 1 ms gives 1
        // rather than 0, which would switch the check off.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>((options.stallTimeout.count() + 999) / 1000));
    }
    // Ends the transfer early when the server declares a larger size; onBody still counts, since a
    // reply may come without a declared size.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    transfer.maxBodyBytes = options.maxBodyBytes;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    if (put) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, onUpload);
        curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
        // The body goes at once; waiting for "100 Continue" would only delay
        // it.
        headers.reset(curl_slist_append(nullptr, "Expect:"));
        // Curl keeps the pointer and does not copy the list, so headers must live until the
        // transfer is over.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode result = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // A redirect that was to be followed is no final reply: its next hop
    // failed.
    const bool redirectLeft = options.followRedirects && reply.status >= 300 && reply.status < 400;
    // Can be true while ok stays false: a 200 whose body breaks the limit was answered, yet the
    // transfer failed.
    reply.answered = reply.status > 0 && !redirectLeft && !transfer.uploadFailed;
    if (result != CURLE_OK) {
        // A refusal in a callback comes back only as a general curl error, so the flags are
        // checked first to name the real cause.
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            reply.error =
                "reply body larger than " + std::to_string(options.maxBodyBytes) + " bytes";
        } else if (transfer.sinkFailed) {
            reply.error = "storing the reply body failed";
        } else if (transfer.uploadFailed) {
            reply.error = "reading the request body failed";
        } else {
            reply.error = std::string(curl_easy_strerror(result));
            if (errorText[0] != '\0') reply.error += ": " + std::string(errorText);
        }
        return reply;
    }
    if (!options.followRedirects && reply.status >= 300 && reply.status < 400) {
        char* location = nullptr;
        // Curl resolves a relative target to a full URL; the string belongs to the handle, hence
        // the copy.
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            reply.location = location;
        }
    }
    // Means the transfer completed, whatever the status: a 404 is ok too, so callers must look at
    // status.
    reply.ok = true;
    return reply;
}

}  // namespace

HttpsReply httpsGet(const std::string& url, const HttpsOptions& options) {
    std::string body;
    Transfer transfer;
    transfer.sink = [&body](const char* data, size_t size) {
        body.append(data, size);
        return true;
    };
    HttpsReply reply = perform(url, options, transfer, /*put=*/false);
    // A body cut short by an error is dropped, not handed out in part.
    if (reply.ok) reply.body = std::move(body);
    return reply;
}

HttpsReply httpsGetToFile(const std::string& url, const std::string& path,
                          const HttpsOptions& options) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) {
        HttpsReply reply;
        reply.error = "open " + path + ": " + std::strerror(errno);
        return reply;
    }
    Transfer transfer;
    transfer.sink = [fd](const char* data, size_t size) { return writeAll(fd, data, size); };
    HttpsReply reply = perform(url, options, transfer, /*put=*/false);
    // Close can report a write error that came late, so success is withdrawn; an earlier error
    // keeps its own text.
    if (::close(fd) != 0 && reply.ok) {
        reply.ok = false;
        reply.error = "close " + path + ": " + std::strerror(errno);
    }
    return reply;
}

HttpsReply httpsPutFile(const std::string& url, const std::string& path,
                        const HttpsOptions& options) {
    Transfer transfer;
    transfer.uploadFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (transfer.uploadFd < 0) {
        HttpsReply reply;
        reply.error = "open " + path + ": " + std::strerror(errno);
        return reply;
    }
    std::string body;
    // The server's answer to the PUT is kept in memory, under the same maxBodyBytes limit as a
    // GET.
    transfer.sink = [&body](const char* data, size_t size) {
        body.append(data, size);
        return true;
    };
    HttpsReply reply = perform(url, options, transfer, /*put=*/true);
    ::close(transfer.uploadFd);
    if (reply.ok) reply.body = std::move(body);
    return reply;
}

}  // namespace brevalt
