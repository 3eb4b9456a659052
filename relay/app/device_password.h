// The camera's login password, derived from the user identifier and the
// serial number: RC4 keyed with the serial number over the user identifier,
// then standard Base64, 4 * ceil(n / 3) characters for n identifier bytes.
//
// The result is a secret: callers keep it in memory only and never print or
// log it. Pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

// An empty user identifier gives the empty password, and so does an empty
// serial number (the relay's arguments never carry one).
std::string deriveDevicePassword(std::string_view uid, std::string_view sn);
