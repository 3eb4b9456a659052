// about: the about window, started by the agent's menu. Each start opens
// one more window; it ends when its window is closed.
#include <unistd.h>

#include <cstdio>

#include "common/log.h"
#include "common/resources.h"
#include "common/web_service.h"
#include "common/webview/webkit_window.h"
#include "tools/about/about_window.h"

namespace brevalt {
namespace {

int runAbout() {
    if (::chdir(resourcesFolder().c_str()) != 0) {
        // Relative paths then resolve in the starting folder; nothing better.
    }
    initLog();
    WebWindowOptions options;
    options.inspector = webInspectorAllowed();
    options.trustedOrigin = webServiceOrigin();
    std::unique_ptr<WebWindow> window = createWebKitWindow(options);
    if (!window) {
        Error("no display for the about window");
        return 1;
    }
    AboutWindow about(*window);
    about.open();
    window->run();
    window.reset();
    // An opener started in the background may still be watched; the process
    // ends without waiting for it.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace
}  // namespace brevalt

int main() {
    return brevalt::runAbout();
}
