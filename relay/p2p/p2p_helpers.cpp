/*
 * Conversions and waits that work on their arguments and the C library alone: a wait of zero or
 * less returns at once, and a null or zero-sized output buffer is left untouched.
 */
#include "relay/p2p/p2p_helpers.h"

#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mirado {

void delay(int ms) {
    if (ms <= 0) return;
    // Seconds and microseconds are split because tv_usec must stay below one million: 1500 ms
    // becomes 1 s and 500000 us.
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &wait);
}

void sleepMs(int ms) {
    if (ms <= 0) return;
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
    // After a signal nanosleep leaves the unslept rest in wait, so the loop sleeps just the
    // remainder.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

int intToInetAddress(char* text, int size, uint32_t address) {
    if (text == nullptr || size <= 0) return 0;
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    snprintf(text, static_cast<size_t>(size), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}

void getGMTDate(char* text, int size, long time) {
    if (text == nullptr || size <= 0) return;
    const time_t when = time;
    tm parts{};
    gmtime_r(&when, &parts);
    // A result of 0 means the text did not fit and the buffer's contents are unspecified, so it is
    // made empty.
    if (strftime(text, static_cast<size_t>(size), "%a, %d %b %Y %H:%M:%S GMT", &parts) == 0)
        text[0] = '\0';
}

bool isIframe(const unsigned char* data, unsigned long length) {
    if (data == nullptr || length <= 7) return false;
    if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) return false;
    // The low five bits hold the unit type: 0x65 & 0x1F is 5.
    const int type = data[4] & 0x1F;
    return type == 5 || type == 7 || type == 8;
}

void splitString(const AString& text, const char* separator, Vector<AString>* parts) {
    if (parts == nullptr) return;
    parts->clear();
    if (text.empty() || separator == nullptr || *separator == '\0') return;
    const size_t step = strlen(separator);
    size_t start = 0;
    for (ssize_t at = text.find(separator, start); at >= 0; at = text.find(separator, start)) {
        parts->push(AString(text, start, static_cast<size_t>(at) - start));
        start = static_cast<size_t>(at) + step;
    }
    if (start < text.size()) parts->push(AString(text, start, text.size() - start));
}

}  // namespace mirado
