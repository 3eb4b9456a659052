// libFuzzer target over the location-server and P2P-server stream parsers
// (built with clang only).
#include <cstddef>
#include <cstdint>

#include "relay/net/zelwire/zelwire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return mirado::FuzzZelwireInput(data, size);
}
