/*
 * Builds each row completely in a local string, then appends it to the caller's string or logs it,
 * so both destinations get the same text. The input is only read, and rows already in the caller's
 * string are kept.
 */
#include "relay/foundation/hexdump.h"

#include <cctype>
#include <cstdint>

#include "relay/foundation/a_string.h"
#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {

constexpr size_t kMaxIndent = 80;
constexpr size_t kRow = 16;

}  // namespace

void hexdump(const void* data, size_t size, size_t indent, AString* out) {
    if (indent > kMaxIndent) {
        reportCompareFailed("hexdump", "libstagefright/foundation/hexdump", 37, "LT", "indent",
                            "sizeof(kWhitespace)",
                            Compare_LT(static_cast<unsigned long>(indent), kMaxIndent + 1));
        indent = kMaxIndent;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t offset = 0; offset < size; offset += kRow) {
        AString line;
        for (size_t i = 0; i < indent; ++i) line.append(' ');
        line.append(StringPrintf("%08lx:  ", static_cast<unsigned long>(offset)));
        for (size_t i = 0; i < kRow; ++i) {
            if (i == 8) line.append(" ");
            if (offset + i < size) {
                line.append(StringPrintf("%02x ", bytes[offset + i]));
            } else {
                // Blanks keep the character column aligned: for 20 bytes the second row holds 4
                // values and 12 blanks.
                line.append("   ");
            }
        }
        line.append(" ");
        for (size_t i = 0; i < kRow && offset + i < size; ++i) {
            // Coming from uint8_t, the value is 0 to 255, as isprint requires; a negative char
            // would be undefined there.
            const int c = bytes[offset + i];
            line.append(static_cast<char>(isprint(c) ? c : '.'));
        }
        if (out) {
            out->append(line);
            out->append("\n");
        } else {
            MIR_LOGI("hexdump", "%s", line.c_str());
        }
    }
}

}  // namespace mirado
