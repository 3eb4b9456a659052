// Fuzz entry for the decoders of the servers' replies that the dormant
// handlers read: the external-address reply, the cloud-token reply and the
// P2P-server handler's replies (one message, and a stream of them framed as
// the handler frames it). Used by
// the libFuzzer target and by a test that replays seeded inputs. Checks
// cheap invariants (texts handed on are terminated and within their
// fields; a stream read at once or in two pieces gives the same replies)
// and aborts, after a line on stderr, when one fails. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

enum ServerReplyFuzzTarget : uint8_t {
    kFuzzExtIpReply = 0,
    kFuzzCloudTokenReply = 1,
    kFuzzCloudTokenStream = 2,
    kFuzzZelSvrReply = 3,
    kFuzzZelSvrStream = 4,
    kFuzzTargetCount = 5,
};

// Byte 0 chooses the decoder (modulo kFuzzTargetCount); for a stream, bytes 1-2
// (little-endian) choose where the second read starts. The rest is the
// input. Returns 0.
int FuzzServerReplyInput(const uint8_t* data, size_t size);

}  // namespace mirado
