// Fuzz entry for the decoders of relay/p2p that read bytes from a camera:
// the stream parser (framing and packet parsing with its listener calls)
// and the login-reply parser. Used by the libFuzzer target and by a test
// that replays seeded inputs. Checks cheap invariants (a stream read at once
// or in two pieces gives the same calls when no resynchronisation was
// needed; a login reply gives the same result whole or split; texts handed
// on are terminated) and aborts, after a line on stderr, when one fails. One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

enum ChannelFuzzTarget : uint8_t {
    kFuzzStream = 0,
    kFuzzLoginReply = 1,
};

// Byte 0 chooses the decoder (low bit). Bytes 1-2 (little-endian) choose
// where the second read starts, modulo the input; byte 3 chooses the data
// type (low two bits) and whether the device id takes the gap rule (bit
// 2). The rest is the input. Returns 0.
int FuzzChannelWireInput(const uint8_t* data, size_t size);

}  // namespace mirado
