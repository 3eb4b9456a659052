/*
 * Renders a log entry as a JSON line or as a line of key=value pairs. Both forms take their time
 * from formatRfc3339 and their level from logLevelName, but they escape differently: jsonString
 * walks the text one UTF-8 character at a time, while appendPair quotes a whole value when
 * needsQuoting asks for it. Each form brings its own closing line feed.
 */
#include "common/log_entry.h"

#include <cstdio>
#include <ctime>

#include "common/log_value.h"
#include "common/text_escape.h"

namespace brevalt {

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Panic:
            return "panic";
        case LogLevel::Fatal:
            return "fatal";
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            return "info";
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Trace:
            return "trace";
    }
    // Reached only by a value outside the enumeration, as every enumerator returns above.
    return "unknown";
}

std::string formatRfc3339(std::chrono::system_clock::time_point time) {
    // Floor also rounds down before 1970, where a plain cast would round towards zero and give a
    // later second.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buffer, length);
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        // The sign is kept apart because an offset of -1800 seconds has zero hours and would lose
        // it. For -12600 the result is -03:30: 3 hours, and 210 minutes modulo 60.
        const long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      magnitude / 3600, magnitude / 60 % 60);
        out += buffer;
    }
    return out;
}

std::string jsonString(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint;
        const std::size_t length = decodeUtf8(text, i, &codePoint);
        // A length of 0 means that the bytes at i are not valid UTF-8. Only one byte is skipped,
        // so E2 98 before a blank gives two replacement marks and the blank survives.
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1) {
            if (codePoint == 0x2028 || codePoint == 0x2029 ||
                (codePoint >= 0x80 && codePoint <= 0x9F)) {
                // Line separators and C1 controls (U+0085 ends a line for
                // many readers) never appear raw, so a line stays one line.
                char escaped[8];
                // These code points fit four hex digits, so the escape takes seven bytes with its
                // terminating zero.
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(codePoint));
                out += escaped;
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        if (const char* escape = escapeFor(c, EscapeStyle::Json)) {
            out += escape;
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string formatJsonLine(const LogEntry& entry) {
    std::string line = "{\"caller\":";
    line += jsonString(entry.caller);
    line += ",\"level\":";
    line += jsonString(logLevelName(entry.level));
    line += ",\"msg\":";
    line += jsonString(entry.message);
    line += ",\"time\":";
    line += jsonString(formatRfc3339(entry.time));
    line += "}\n";
    return line;
}

namespace {

bool needsQuoting(std::string_view text) {
    for (unsigned char c : text) {
        // A colon is not plain, so times and callers such as log.cpp:12 get quoted, as do bytes
        // from 0x80 up. An empty value has nothing to quote and leaves a bare msg=
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/' ||
                           c == '@' || c == '^' || c == '+';
        if (!plain) return true;
    }
    return false;
}

void appendPair(std::string& line, std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    line += needsQuoting(value) ? quoteText(value) : std::string(value);
}

}  // namespace

std::string formatTextLine(const LogEntry& entry) {
    std::string line;
    appendPair(line, "time", formatRfc3339(entry.time));
    appendPair(line, "level", logLevelName(entry.level));
    appendPair(line, "msg", entry.message);
    appendPair(line, "caller", entry.caller);
    line += '\n';
    return line;
}

}  // namespace brevalt
