// The HTTPS client of the agent and the small programs (libcurl): GET into
// memory or into a file, PUT of a file's bytes.
//
// Every request is https only and always checks the server's certificate
// chain and host name; nothing can switch that off. The chain is checked
// against the system's trust store, or against the file named by
// BREVALT_CA_FILE when that is set (tests point it at a CA they made).
// Redirects are followed when asked (at most 5), and only to https
// addresses: a redirect to http, or to any other scheme, fails the request.
// With followRedirects off, a 3xx reply comes back as it is.
//
// Every request has a connect time-out and a total time-out, so a stuck peer
// cannot hold its caller for ever, and a cap on the reply body.
//
// Thread-safe: each call makes its own connection; calls may run on any
// number of threads at once. Nothing here logs; callers log `error`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace brevalt {

struct HttpsOptions {
    bool followRedirects = true;
    std::chrono::milliseconds connectTimeout{10'000};
    // The whole request, from the start of the connect to the last byte of
    // the reply.
    std::chrono::milliseconds totalTimeout{60'000};
    // Less than one byte a second for this long (counted in whole seconds,
    // rounded up) fails the request; 0: no such check. For long downloads,
    // where a total time-out would have to be generous.
    std::chrono::milliseconds stallTimeout{0};
    // A reply body above this many bytes fails the request.
    std::size_t maxBodyBytes = 1 << 20;
};

struct HttpsReply {
    // True when a reply came and its body was read whole, whatever its
    // status; false when the request failed (then `error` says why).
    bool ok = false;
    // True when the server answered the whole request with a final reply
    // head, even when its body could not then be read whole (ok false, with
    // `error`): the peer was reached.
    bool answered = false;
    long status = 0;       // HTTP status of the last reply; 0 without one
    std::string body;      // empty for the file form
    std::string location;  // the Location of a 3xx reply that was not followed
    std::string error;

    bool success() const { return ok && status >= 200 && status < 300; }
};

// GET `url`; the body lands in reply.body.
HttpsReply httpsGet(const std::string& url, const HttpsOptions& options = {});

// GET `url`; the body is written to `path` (created or truncated, mode 0660
// before the umask). On failure the file may hold part of the body.
HttpsReply httpsGetToFile(const std::string& url, const std::string& path,
                          const HttpsOptions& options = {});

// PUT the bytes of the file at `path` to `url`, streamed without a declared
// length (chunked) and without a content type. A file that cannot be opened
// fails before anything is sent.
HttpsReply httpsPutFile(const std::string& url, const std::string& path,
                        const HttpsOptions& options = {});

}  // namespace brevalt
