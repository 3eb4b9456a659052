#include "agent/media_server.h"

#include "common/cli_command.h"

namespace brevalt {

void startMediaServer() {
    CliCommand(kMediaServerStartCommand, /*background=*/true);
}

void stopMediaServer() {
    CliCommand(kMediaServerStopCommand, /*background=*/false);
}

}  // namespace brevalt
