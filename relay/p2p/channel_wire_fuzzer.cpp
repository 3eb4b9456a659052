// libFuzzer target over relay/p2p's camera decoders (built with clang only).
#include <cstddef>
#include <cstdint>

#include "relay/p2p/channel_wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return mirado::FuzzChannelWireInput(data, size);
}
