// libFuzzer target over relay/net's wire decoders (built with clang only).
#include <cstddef>
#include <cstdint>

#include "relay/net/wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return mirado::FuzzNetWireInput(data, size);
}
