/*
 * Prints bytes in rows of 16, as hex and then as text, padding a short last row so its text column
 * lines up; zero length prints nothing.
 */
#include "relay/net/byte_dump.h"

#include <cctype>

namespace mirado::netdump {

void hexdump(const void* data, size_t length, FILE* out) {
    if (data == nullptr || out == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t row = 0; row < length; row += 16) {
        fprintf(out, "0x%04zx  ", row);
        for (size_t i = row; i < row + 16; ++i) {
            if (i < length) {
                fprintf(out, "%02x ", bytes[i]);
            } else {
                fputs("   ", out);
            }
            if (i == row + 7) fputc(' ', out);
        }
        fputc(' ', out);
        for (size_t i = row; i < row + 16 && i < length; ++i) {
            // The bytes are unsigned because isprint is undefined for negative values other than
            // EOF.
            fputc(isprint(bytes[i]) ? bytes[i] : '.', out);
        }
        fputc('\n', out);
    }
}

}  // namespace mirado::netdump
