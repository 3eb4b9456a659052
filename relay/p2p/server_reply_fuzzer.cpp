// libFuzzer target over the servers' reply decoders (built with clang only).
#include <cstddef>
#include <cstdint>

#include "relay/p2p/server_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return mirado::FuzzServerReplyInput(data, size);
}
