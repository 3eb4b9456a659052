/*
 * Turns log operands into text in two steps. The factories render each value once into its text,
 * keep a number beside it and tag it with a kind, and the two joins only string those texts
 * together. formatPrintf instead walks a format, fills a Directive for each verb and passes it
 * with the next operand to renderOne. That picks a renderer by verb and kind, so the stored number
 * is formatted anew only when both allow it, and otherwise the ready text is used.
 */
#include "common/log_value.h"

#include <charconv>
#include <cstdio>

#include "common/text_escape.h"

namespace brevalt {

LogValue LogValue::ofString(std::string text) {
    LogValue value;
    value.kind = Kind::String;
    value.text = std::move(text);
    return value;
}

// Keeps the number as well as its decimal text, because verbs such as %x or %5d format the number
// again instead of the text.
LogValue LogValue::ofSigned(long long number) {
    LogValue value;
    value.kind = Kind::Signed;
    value.signedValue = number;
    value.text = std::to_string(number);
    return value;
}

LogValue LogValue::ofUnsigned(unsigned long long number) {
    LogValue value;
    value.kind = Kind::Unsigned;
    value.unsignedValue = number;
    value.text = std::to_string(number);
    return value;
}

LogValue LogValue::ofFloat(double number) {
    LogValue value;
    value.kind = Kind::Float;
    value.floatValue = number;
    char buffer[64];
    // Without a precision argument to_chars writes the shortest digits that read back as the same
    // double, so 1.5 gives "1.5". It writes no terminating NUL, hence the assign up to result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    value.text.assign(buffer, result.ptr);
    return value;
}

// Only the text holds the flag. Bool counts as neither integer nor number below, so %d prints
// "true" or "false" as well.
LogValue LogValue::ofBool(bool flag) {
    LogValue value;
    value.kind = Kind::Bool;
    value.text = flag ? "true" : "false";
    return value;
}

LogValue LogValue::ofOther(std::string text) {
    LogValue value;
    value.kind = Kind::Other;
    value.text = std::move(text);
    return value;
}

// The kind is Other, not String, so joinPrintStyle sets a blank between two of these: "<nil>
// <nil>".
LogValue LogValue::ofNil() {
    return ofOther("<nil>");
}

// An error_code tests false when its value is 0, whatever its category, and that is the case
// rendered as nil.
LogValue LogValue::ofError(const std::error_code& error) {
    return error ? ofOther(error.message()) : ofNil();
}

std::string joinPrintStyle(const std::vector<LogValue>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const bool isString = values[i].kind == LogValue::Kind::String;
        const bool previousIsString = i > 0 && values[i - 1].kind == LogValue::Kind::String;
        // Looks at both neighbours, so one string is enough to suppress the blank: 1, "x", 2 gives
        // "1x2", while "n=", 1, 2 gives "n=1 2".
        if (i > 0 && !isString && !previousIsString) out += ' ';
        out += values[i].text;
    }
    return out;
}

std::string joinWithBlanks(const std::vector<LogValue>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += values[i].text;
    }
    return out;
}

// Walks the text by UTF-8 sequence. Multi-byte sequences are copied whole, and everything else is
// handled one byte at a time: a named escape if there is one, the character itself if printable
// ASCII, else \x and two hex digits.
std::string quoteText(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint;
        const std::size_t length = decodeUtf8(text, i, &codePoint);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // Advances by a single byte even where decoding failed, so the next byte is tried afresh
        // and a cut sequence E2 98 comes out as \xe2\x98.
        ++i;
        if (const char* escape = escapeFor(c, EscapeStyle::Quoted)) {
            out += escape;
        } else if (length == 1 && c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
    return out;
}

namespace {

// One parsed conversion such as %-8.3f: flags "-", width 8, precision 3, verb f. A width or
// precision of -1 means none was given, which differs from an explicit precision of 0.
struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    char verb = 'v';
};

// Fills with blanks up to the width, on the right with the '-' flag and otherwise on the left. The
// width is measured in bytes, and the '0' flag has no effect here; zero filling comes from
// snprintf in cFormat.
std::string pad(std::string text, const Directive& directive) {
    if (directive.width > 0 && text.size() < static_cast<std::size_t>(directive.width)) {
        const std::size_t fill = static_cast<std::size_t>(directive.width) - text.size();
        if (directive.flags.find('-') != std::string::npos) {
            text.append(fill, ' ');
        } else {
            text.insert(0, fill, ' ');
        }
    }
    return text;
}

// Builds a C format from the directive with the given conversion and lets snprintf
// render one number of the matching C type.
template <typename Number>
std::string cFormat(const Directive& directive, const char* conversion, Number number) {
    // Width and precision are left out when negative, so flags "0", width 5 and conversion "lld"
    // build "%05lld".
    std::string format = "%" + directive.flags;
    if (directive.width >= 0) format += std::to_string(directive.width);
    if (directive.precision >= 0) format += "." + std::to_string(directive.precision);
    format += conversion;
    char buffer[512];
    // snprintf returns the length the full result would have, which can exceed the buffer. The min
    // below therefore limits the copy to the 511 characters that were really written.
    const int length = std::snprintf(buffer, sizeof buffer, format.c_str(), number);
    if (length < 0) return {};
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

bool isInteger(const LogValue& value) {
    return value.kind == LogValue::Kind::Signed || value.kind == LogValue::Kind::Unsigned;
}

bool isNumber(const LogValue& value) {
    return isInteger(value) || value.kind == LogValue::Kind::Float;
}

// Callers check isNumber first, so the default branch is reached for Float only.
double asDouble(const LogValue& value) {
    switch (value.kind) {
        case LogValue::Kind::Signed:
            return static_cast<double>(value.signedValue);
        case LogValue::Kind::Unsigned:
            return static_cast<double>(value.unsignedValue);
        default:
            return value.floatValue;
    }
}

// Cuts to the precision before padding to the width: %6.3s with "abcdef" gives three blanks and
// "abc".
std::string renderText(const LogValue& value, const Directive& directive) {
    std::string text = value.text;
    if (directive.precision >= 0 && text.size() > static_cast<std::size_t>(directive.precision)) {
        text.resize(static_cast<std::size_t>(directive.precision));
    }
    return pad(std::move(text), directive);
}

// The stored numbers are long long or unsigned long long, so the conversions carry "ll"
// themselves, whatever length modifier the format had. Any conversion other than d, x and X is
// taken as octal.
std::string renderInteger(const LogValue& value, const Directive& directive, char conversion) {
    if (value.kind == LogValue::Kind::Signed) {
        const char* c = conversion == 'd'   ? "lld"
                        : conversion == 'x' ? "llx"
                        : conversion == 'X' ? "llX"
                                            : "llo";
        // Subtracting from an unsigned zero yields the magnitude without signed overflow, even for
        // the smallest long long: -255 is passed on as 255.
        if (conversion != 'd' && value.signedValue < 0) {
            // Negative numbers in sign-and-magnitude form, not two's complement.
            return "-" +
                   cFormat(directive, c, 0ULL - static_cast<unsigned long long>(value.signedValue));
        }
        // With x, X or o only values from zero up arrive here, and those have the same
        // representation as signed and unsigned, which is what the unsigned conversions expect.
        return cFormat(directive, c, value.signedValue);
    }
    const char* c = conversion == 'd'   ? "llu"
                    : conversion == 'x' ? "llx"
                    : conversion == 'X' ? "llX"
                                        : "llo";
    return cFormat(directive, c, value.unsignedValue);
}

std::string renderHexBytes(const LogValue& value, const Directive& directive, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a negative char would make c >> 4 a negative index into
    // digits. "hi" becomes "6869".
    for (unsigned char c : value.text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return pad(std::move(out), directive);
}

// Encodes an integer as the UTF-8 bytes of that code point. Other kinds print their text, which
// covers a char operand, as toLogValue stores it as a string.
std::string renderCharacter(const LogValue& value, const Directive& directive) {
    if (!isInteger(value)) return renderText(value, directive);
    const auto codePoint = static_cast<char32_t>(
        value.kind == LogValue::Kind::Signed ? static_cast<unsigned long long>(value.signedValue)
                                             : value.unsignedValue);
    std::string out;
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // Three-byte form, with 4, 6 and 6 bits: 0x263A splits into 2, 0x18 and 0x3A and gives E2
        // 98 BA.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        // Above the last Unicode code point the replacement character U+FFFD stands in. -1 ends up
        // here, since the cast turns it into 0xFFFFFFFF.
        out = "\xEF\xBF\xBD";
    }
    return pad(std::move(out), directive);
}

// A verb that does not suit the operand's kind falls back to the operand's text instead of
// reinterpreting the number, so %d with a string prints the string. An unknown verb shows itself
// and the text: %y with 5 gives "%!y(5)".
std::string renderOne(const LogValue& value, const Directive& directive) {
    switch (directive.verb) {
        case 'd':
        case 'i':
        case 'u':
            return isInteger(value) ? renderInteger(value, directive, 'd') : renderText(value, directive);
        case 'x':
        case 'X':
            if (isInteger(value)) return renderInteger(value, directive, directive.verb);
            if (value.kind == LogValue::Kind::String) {
                return renderHexBytes(value, directive, directive.verb == 'X');
            }
            return renderText(value, directive);
        case 'o':
            return isInteger(value) ? renderInteger(value, directive, 'o') : renderText(value, directive);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            if (!isNumber(value)) return renderText(value, directive);
            const char conversion[2] = {directive.verb, '\0'};
            return cFormat(directive, conversion, asDouble(value));
        }
        case 'c':
            return renderCharacter(value, directive);
        case 'q':
            return pad(quoteText(value.text), directive);
        case 'v':
        case 's':
        case 't':
        case 'p':
            return renderText(value, directive);
        default:
            return std::string("%!") + directive.verb + "(" + value.text + ")";
    }
}

}  // namespace

// The index i only moves forward through the format and next through the operands. An operand is
// consumed only when a directive is complete and an operand is left for it.
std::string formatPrintf(std::string_view format, const std::vector<LogValue>& values) {
    std::string out;
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Directive directive;
        // A leading 0 is taken as a flag here, so %05d reaches the width with only the 5 left.
        while (i < format.size() &&
               std::string_view("-+ 0#").find(format[i]) != std::string_view::npos) {
            directive.flags += format[i++];
        }
        auto readNumber = [&]() {
            int number = 0;
            // The bound stops the number at 99999 at most, so a long run of digits cannot overflow
            // the int.
            while (i < format.size() && format[i] >= '0' && format[i] <= '9' && number < 10000) {
                number = number * 10 + (format[i++] - '0');
            }
            return number;
        };
        if (i < format.size() && format[i] >= '0' && format[i] <= '9') directive.width = readNumber();
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A dot without digits gives precision 0, as in C, so %.f prints no decimals.
            directive.precision = readNumber();
        }
        while (i < format.size() &&
               std::string_view("lhzjL").find(format[i]) != std::string_view::npos) {
            ++i;
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        directive.verb = format[i++];
        if (next >= values.size()) {
            out += std::string("%!") + directive.verb + "(MISSING)";
            continue;
        }
        out += renderOne(values[next++], directive);
    }
    // Also reached after a break on an unfinished directive, so operands it left unused are still
    // shown.
    if (next < values.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < values.size(); ++k) {
            if (k > next) out += ", ";
            out += values[k].text;
        }
        out += ")";
    }
    return out;
}

}  // namespace brevalt
