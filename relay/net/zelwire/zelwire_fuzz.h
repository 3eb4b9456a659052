// Fuzz entry for the stream parsers of the location-server and P2P-server
// clients (LbsRecordParser, ZelStreamParser) and the P2P-server body decoder.
// Used by the libFuzzer target and by a test that replays seeded inputs.
// Checks cheap invariants (decoded text within its field, a stream fed in one
// read or split in two gives the same results) and aborts, after a line on
// stderr, when one fails. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

enum ZelwireFuzzTarget : uint8_t {
    kFuzzLbsStream = 0,
    kFuzzZelMessageStream = 1,
    kFuzzZelBody = 2,
};

// Byte 0 chooses the parser (its value modulo 3). For the streams, bytes 1-2
// (little-endian) choose where the second read starts, modulo the stream's
// size; for the body decoder, bytes 1-2 are the command. The rest is the
// input. Returns 0.
int FuzzZelwireInput(const uint8_t* data, size_t size);

}  // namespace mirado
