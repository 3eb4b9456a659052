// Fuzz entry for the decoders of relay/net that read bytes from the network:
// DNS replies, LAN-search replies, the ZelWire header and the IParser stream
// reassembly. Used by the libFuzzer target and by a test that replays seeded
// inputs. Checks cheap invariants (text fields terminated within their size,
// a stream fed in one read or in two gives the same messages) and aborts,
// after a line on stderr, when one fails. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

// Byte 0 chooses the decoder (low two bits: DNS, LAN search, ZelWire header,
// stream). For the stream, bytes 1-2 (little-endian) choose where the second
// read starts, modulo the message bytes. The rest is the input. Returns 0.
int FuzzNetWireInput(const uint8_t* data, size_t size);

enum WireFuzzTarget : uint8_t {
    kFuzzDnsReply = 0,
    kFuzzLanSearchReply = 1,
    kFuzzZelHeader = 2,
    kFuzzZelStream = 3,
};

}  // namespace mirado
