// The network layer's own dump of raw bytes to standard output, for a
// developer at a terminal (the foundation's hexdump writes to the log
// instead). Kept in a namespace of its own so the two never compete for a
// call. Any thread; lines of one call may interleave with other output.
//
// Each line: the offset as "0x%04x  ", up to 16 bytes as "%02x " with one
// more space after the eighth, three spaces for each byte the last line
// lacks, a space, then the bytes as characters ('.' for unprintable ones).
#pragma once

#include <cstddef>
#include <cstdio>

namespace mirado::netdump {

void hexdump(const void* data, size_t length, FILE* out = stdout);

}  // namespace mirado::netdump
