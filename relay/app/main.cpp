// brtpservice: publishes one camera, reached through the P2P network, as a
// live RTMP stream on the local media server. Started by the agent from the
// resources folder as "./brtpservice <uid> <sn>".
#include <cstdio>

#include "relay/app/relay_arguments.h"
#include "relay/app/relay_exit.h"
#include "relay/app/relay_start.h"

int main(int argc, char** argv) {
    RelayArguments args;
    std::string problem;
    if (!parseRelayArguments(argc, argv, &args, &problem)) {
        std::fprintf(stderr, "%s (%s)\n", kRelayUsage, problem.c_str());
        return kExitUsage;
    }
    // The user identifier stays out of the output: the agent logs and uploads
    // it, and with the serial number it gives the camera's password.
    std::printf("input sn:%s\n", args.sn.c_str());
    std::fflush(stdout);
    runRelay(args);
}
