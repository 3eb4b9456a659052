/*
 * Builds the object text in one pass, escaping names and values alike with jsonString.
 */
#include "agent/json_text.h"

#include "common/log_entry.h"

namespace brevalt {

std::string jsonStringObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        // Just the opening brace so far means no comma.
        if (out.size() > 1) out += ',';
        out += jsonString(name);
        out += ':';
        out += jsonString(value);
    }
    out += '}';
    return out;
}

}  // namespace brevalt
