// Escaping of text for web addresses, as the web service expects it: the
// agent's report and upload, and the page addresses of the update and about
// windows (text from files or the network that goes into one path element).
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brevalt {

// A query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view text);

// One path segment: letters, digits, "-_.~" and "$&+,:;=@" stay, every
// other byte (also "/", "?" and "%") becomes "%XX".
std::string pathEscape(std::string_view text);

}  // namespace brevalt
