/*
 * Joins the relay's program and its two arguments with blanks, unquoted.
 */
#include "agent/relay_command.h"

namespace brevalt {

std::string relayCommandLine(const std::string& uid, const std::string& sn) {
    return "./brtpservice " + uid + " " + sn;
}

}  // namespace brevalt
