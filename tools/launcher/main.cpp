// launcher: the bundle's main program. Updates the bundle when the web
// service offers another version (an older one too), then runs the agent.
#include "tools/launcher/launcher.h"

int main() {
    return brevalt::runLauncher();
}
