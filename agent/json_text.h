// Compact JSON objects for the control interface's replies.
//
// The replies are flat objects of string members whose order is part of the
// interface, so they are written by hand rather than through a JSON library
// that sorts keys. Strings are escaped as in the log's JSON lines
// (common/log_entry.h): "<", ">" and "&" as \u003c, \u003e and \u0026, bytes
// that are not UTF-8 as U+FFFD. Pure function, callable from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace brevalt {

// Returns a compact JSON object whose members are the given name/value
// pairs, in the given order, every value written as a string.
std::string jsonStringObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace brevalt
