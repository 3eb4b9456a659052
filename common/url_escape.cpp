#include "common/url_escape.h"

namespace brevalt {
namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, char c) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

}  // namespace

std::string queryEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (unreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            percent(out, c);
        }
    }
    return out;
}

std::string pathEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (unreserved(c) || std::string_view("$&+,:;=@").find(c) != std::string_view::npos) {
            out += c;
        } else {
            percent(out, c);
        }
    }
    return out;
}

}  // namespace brevalt
