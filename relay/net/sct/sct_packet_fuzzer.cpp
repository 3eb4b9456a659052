// libFuzzer target over SCT's packet handling (built with clang only).
#include <cstddef>
#include <cstdint>

#include "relay/net/sct/sct_packet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return sct::FuzzOneDatagram(data, size);
}
