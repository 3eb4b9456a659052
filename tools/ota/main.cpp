// ota: installs a new version of the bundle behind the web service's update
// page. Started by the launcher with the new version and the archive's
// address.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "common/edition.h"
#include "common/installed_version.h"
#include "common/log.h"
#include "common/resources.h"
#include "common/settings.h"
#include "common/web_locale.h"
#include "common/web_service.h"
#include "common/webview/webkit_window.h"
#include "tools/ota/update_endpoint.h"
#include "tools/ota/update_window.h"
#include "tools/ota/updater.h"

namespace brevalt {
namespace {

int runOta(int argc, char** argv) {
    if (argc != 3) {
        Panic("eg:", argv[0], "1.0",
              "https://" + archiveHost() + "/d41d8cd98f00b204e9800998ecf8427e-1.0.tgz");
    }
    const std::string newVersion = argv[1];
    const std::string url = argv[2];
    if (::chdir(resourcesFolder().c_str()) != 0) {
        // The update works on relative paths; going on here is all there is.
    }
    initLog();

    Updater updater(url, UpdateSettings::fromEnvironment());
    UpdateEndpoint endpoint(updater, webServiceOrigin());
    const int port = static_cast<int>(settingInt("BREVALT_OTA_PORT", 5429, 1, 65535));
    std::thread([&endpoint, port] {
        if (endpoint.bind(port) > 0) endpoint.listen();
    }).detach();

    WebWindowOptions options;
    options.inspector = webInspectorAllowed();
    options.trustedOrigin = webServiceOrigin();
    std::unique_ptr<WebWindow> window = createWebKitWindow(options);
    if (!window) {
        Error("no display for the update window");
        return 1;
    }
    {
        UpdateWindow updateWindow(*window, updater);
        updateWindow.open(updatePageAddress(webServiceBase(), getWebLocal(),
                                            readVersion(edition().agentFile), newVersion,
                                            std::time(nullptr)));
        updateWindow.run();
    }
    window.reset();
    // The endpoint's task may still serve a request; the process ends
    // without unwinding it.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace
}  // namespace brevalt

int main(int argc, char** argv) {
    return brevalt::runOta(argc, argv);
}
