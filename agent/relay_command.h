// The command line of a camera's relay, run from the resources folder with
// exactly two arguments, the user identifier and the serial number. Both
// must have passed cameraIdentityProblem (no blanks). Pure function.
#pragma once

#include <string>

namespace brevalt {

std::string relayCommandLine(const std::string& uid, const std::string& sn);

}  // namespace brevalt
