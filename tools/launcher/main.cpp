// launcher: the bundle's main program. Updates the bundle when the web
// service has a newer version, then runs the agent until it ends.
#include "tools/launcher/launcher.h"

int main() {
    return brevalt::runLauncher();
}
