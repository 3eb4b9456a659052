// hexdump: bytes as the classic 16-per-row listing, for diagnostics. Nothing in the relay
// calls it today; it is the foundation's one formatter of raw bytes. Any thread may call it.
//
// Each row: `indent` spaces, the offset as "%08lx:  ", the bytes as "%02x " (three spaces
// for each byte the last row lacks, one extra space before the ninth), one space, and the
// bytes as characters with every unprintable byte shown as ".". Rows are appended to *out
// with a newline each, or printed at priority 4 with the tag "hexdump" when out is null.
// An indent above 80 is reported as a failed check and cut to 80. Size 0 gives no row.
#pragma once

#include <cstddef>

namespace mirado {

class AString;

void hexdump(const void* data, size_t size, size_t indent = 0, AString* out = nullptr);

}  // namespace mirado
