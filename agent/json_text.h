// Compact JSON text for the control interface's replies.
//
// The replies are flat objects of string members whose order is part of the
// interface, so they are written by hand rather than through a JSON library
// that sorts or reorders keys. Strings are escaped the way browsers expect
// from this interface: "<", ">" and "&" as \u003c, \u003e and \u0026, the
// line and paragraph separators as \u2028 and \u2029, and bytes that are not
// valid UTF-8 as U+FFFD. Pure functions, callable from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace brevalt {

// Returns `text` as a quoted JSON string.
std::string jsonString(std::string_view text);

// Returns a compact JSON object whose members are the given name/value
// pairs, in the given order, every value written as a string.
std::string jsonStringObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace brevalt
