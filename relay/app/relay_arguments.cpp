/*
 * Checks the relay's two command-line words with the agent's own identity checks and fills `out`
 * only when both accept them, so a refusal leaves `out` as it was.
 */
#include "relay/app/relay_arguments.h"

#include "agent/camera_identity.h"

bool parseRelayArguments(int argc, const char* const* argv, RelayArguments* out,
                         std::string* problem) {
    // argc counts the program name too.
    if (argc != 3) {
        *problem = "expected two arguments";
        return false;
    }
    // The agent starts relays only for identifiers that pass both checks.
    const char* refusal = brevalt::cameraIdentityProblem(argv[1], argv[2]);
    if (refusal == nullptr) refusal = brevalt::startUidProblem(argv[1]);
    if (refusal != nullptr) {
        *problem = refusal;
        return false;
    }
    out->uid = argv[1];
    out->sn = argv[2];
    return true;
}
