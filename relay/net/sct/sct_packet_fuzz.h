// Fuzz entry for SCT's packet handling: runs one datagram through the checked
// decoder and then through the engine of a private state (a connected, a
// connecting and a listening socket on a port without a descriptor, so nothing
// is sent anywhere), followed by one sender and one timer step. Used by the
// libFuzzer target and by a test that replays seeded inputs. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sct {

// Byte 0 chooses the destination patched into the header and the sender's
// address; the rest is the datagram. Always returns 0.
int FuzzOneDatagram(const uint8_t* data, size_t size);

}  // namespace sct
