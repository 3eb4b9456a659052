/*
 * Fills integers byte by byte from getrandom, with std::random_device as the fallback when that
 * call fails. Both public functions share one fill loop, which ends only when the whole value is
 * written.
 */
#include "relay/net/sct/sct_random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace sct {

namespace {
void Fill(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < len) {
        // May return fewer bytes than asked or be interrupted by a signal, so the loop resumes at
        // the first unfilled byte.
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel source: fall back on the library's device-backed engine.
            std::random_device device;
            for (; done < len; ++done) p[done] = static_cast<unsigned char>(device());
        }
    }
}
}  // namespace

int32_t RandomPositive31() {
    for (;;) {
        uint32_t v;
        Fill(&v, sizeof v);
        v &= 0x7FFFFFFFu;
        if (v != 0) return static_cast<int32_t>(v);
    }
}

uint64_t Random64() {
    uint64_t v;
    Fill(&v, sizeof v);
    return v;
}

}  // namespace sct
