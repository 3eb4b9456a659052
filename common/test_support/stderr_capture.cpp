/*
 * Points the standard error descriptor at an unnamed temporary file and keeps a duplicate of the
 * old one to restore.
 */
#include "common/test_support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace brevalt {

StderrCapture::StderrCapture() {
    // Text buffered before the capture must reach the old standard error, not the file.
    std::fflush(stderr);
    std::cerr.flush();
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return;
    // tmpfile's stream is closed at once; the duplicate keeps the file.
    file_ = ::dup(::fileno(file));
    std::fclose(file);
    saved_ = ::dup(STDERR_FILENO);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
        std::perror("StderrCapture");
    }
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    std::cerr.flush();
    if (saved_ >= 0) {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    if (file_ >= 0) ::close(file_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::cerr.flush();
    if (file_ < 0) return "";
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // Standard error shares its file position with file_; pread leaves that position alone, so
        // reading midway does not move where the next write lands.
        const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace brevalt
