/*
 * Unpacks a gzip stream in memory with zlib, then walks the tar data in 512-byte blocks: a header,
 * its content, padding, and the next header. Any inconsistency yields nothing instead of a partial
 * list.
 */
#include "agent/test_support/tar_entries.h"

#include <zlib.h>

#include <cstring>

namespace brevalt::test {
namespace {

// Stops at the first character that is not an octal digit, so a closing NUL or space ends the
// number: "0000644" gives 420. A field with no leading digit gives 0.
unsigned long long octal(const char* field, size_t width) {
    unsigned long long value = 0;
    for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + static_cast<unsigned>(field[i] - '0');
    }
    return value;
}

// A name that fills its whole field has no closing NUL, so the width must bound the search.
std::string text(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

}  // namespace

std::optional<std::string> gunzip(const std::string& compressed) {
    z_stream stream{};
    // 15 is the largest window and the added 16 makes zlib accept only a gzip wrapper.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    int result = Z_OK;
    while (result == Z_OK) {
        char buffer[16384];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // Bytes left after the end of the stream also count as a failure, so a second gzip member
    // appended to the first is refused.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

std::optional<std::vector<TarEntry>> tarEntries(const std::string& compressed) {
    const auto tar = gunzip(compressed);
    if (!tar) return std::nullopt;
    std::vector<TarEntry> entries;
    size_t at = 0;
    for (;;) {
        if (at + 1024 > tar->size()) return std::nullopt;
        const char* header = tar->data() + at;
        // A single zero block does not end the archive: it falls through to the checksum, where
        // the sum is 8 * 32 = 256 and the stored value is 0.
        if (std::string(header, 1024) == std::string(1024, '\0')) return entries;
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) {
            // The checksum's own eight bytes count as spaces, as the tar format defines.
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        }
        if (sum != octal(header + 148, 8)) return std::nullopt;
        TarEntry entry;
        const std::string prefix = text(header + 345, 155);
        entry.name = (prefix.empty() ? "" : prefix + "/") + text(header, 100);
        entry.type = header[156];
        entry.mode = octal(header + 100, 8);
        entry.uid = octal(header + 108, 8);
        entry.size = octal(header + 124, 12);
        entry.mtime = octal(header + 136, 12);
        at += 512;
        if (at + entry.size > tar->size()) return std::nullopt;
        entry.content = tar->substr(at, entry.size);
        // Content is padded to whole blocks: 513 bytes advance by 1024, 512 by 512, and 0 by
        // nothing.
        at += (entry.size + 511) / 512 * 512;
        entries.push_back(std::move(entry));
    }
}

}  // namespace brevalt::test
