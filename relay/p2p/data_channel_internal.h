// What the data channel's sources share: the tag of its log lines and the
// relay clock read in microseconds and seconds. Private to the channel's
// library; each source names what it takes with a using-declaration, so the
// short names stay out of the rest of the namespace.
#pragma once

#include <cstdint>
#include <cstring>

#include "relay/foundation/a_looper.h"

namespace mirado {
namespace data_channel_internal {

inline constexpr const char* kTag = "DataChannel";

inline int64_t nowUs() {
    return ALooper::GetNowUs();
}

inline int64_t nowSeconds() {
    return ALooper::GetNowUs() / 1'000'000;
}

inline bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace data_channel_internal
}  // namespace mirado
