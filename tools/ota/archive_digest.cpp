/*
 * Supplies the two sides of an archive check: the MD5 computed from a file's bytes and the digest
 * its address announces. The caller compares them; neither function does.
 */
#include "tools/ota/archive_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace brevalt {

std::string genMd5(const std::string& path, std::string& digest) {
    // Cleared first, so a failure leaves an empty digest and not an earlier one.
    digest.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::string error;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        // Set as an error instead of returned, so the loop is skipped and the descriptor still
        // gets closed.
        error = "md5: no digest context";
    }
    char buffer[65536];
    while (error.empty()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it gave data; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "read " + path + ": " + std::strerror(errno);
        } else if (n == 0) {
            break;
        } else {
            EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (!error.empty()) return error;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), sum, &length);
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the closing null: byte 10 becomes "0a". MD5's 16 bytes give 32
        // characters.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", sum[i]);
        digest += hex;
    }
    return {};
}

std::string digestInAddress(const std::string& url) {
    std::string path = url;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return url.empty() ? "." : "/";
    const std::size_t slash = path.rfind('/');
    const std::string element = slash == std::string::npos ? path : path.substr(slash + 1);
    // For ".../0123-1.0.5.tgz" this is "0123". Without a "-", find gives npos and substr keeps the
    // whole element.
    return element.substr(0, element.find('-'));
}

}  // namespace brevalt
