// Values of an HTTP request's query string, decoded the way browsers encode
// them: "+" is a blank and "%XX" a byte; a malformed escape is kept as it
// stands. Pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brevalt {

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// The first value of `key` in the query of `target` (the request's path
// and query), empty when the key is missing.
std::string queryValue(std::string_view target, std::string_view key);

}  // namespace brevalt
