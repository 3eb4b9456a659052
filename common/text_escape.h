// Pieces shared by the two escapers of the log formats (the quoted values of
// the text form and the JSON strings of the file). Plain functions: callable
// from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace brevalt {

// Decodes the sequence that starts at text[pos]. Returns its length in bytes
// (1 to 4) and stores the code point, or returns 0 when the bytes there are
// not well-formed UTF-8 (a stray continuation byte, a cut sequence, an
// overlong form, a surrogate or a value above U+10FFFF).
inline std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t* codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

enum class EscapeStyle { Quoted, Json };

// The backslash escape of one ASCII byte in the given style, or nullptr when
// the byte has none there (it is then written as it is, or in hexadecimal
// when it is a control character). Json also hides "<", ">" and "&", so a
// log line pasted into a page cannot open a tag.
inline const char* escapeFor(unsigned char c, EscapeStyle style) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        default:
            break;
    }
    if (style == EscapeStyle::Quoted) {
        if (c == '\a') return "\\a";
        if (c == '\v') return "\\v";
    } else {
        if (c == '<') return "\\u003c";
        if (c == '>') return "\\u003e";
        if (c == '&') return "\\u0026";
    }
    return nullptr;
}

}  // namespace brevalt
