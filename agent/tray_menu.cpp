#include "agent/tray_menu.h"

#include <thread>
#include <vector>

#include "agent/media_server.h"
#include "agent/menu_texts.h"
#include "agent/status_image.h"
#include "agent/tray/status_bar_bridge.h"
#include "agent/web_service.h"
#include "common/cli_command.h"
#include "common/task_start.h"
#include "common/web_locale.h"

namespace brevalt {
namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

struct Menu {
    tray::MenuItem* start;
    tray::MenuItem* stop;
    tray::MenuItem* about;
    tray::MenuItem* help;
    tray::MenuItem* exit;
};

void menuLoop(Menu menu) {
    tray::StatusBarBridge& bridge = tray::statusBarBridge();
    // The order fixes the case numbers below: 0 Exit, 1 Stop, 2 Start, 3 Help, 4 About. Change
    // both together.
    const std::vector<tray::ClickChannel*> channels = {
        &menu.exit->ClickedCh, &menu.stop->ClickedCh, &menu.start->ClickedCh, &menu.help->ClickedCh,
        &menu.about->ClickedCh};
    for (;;) {
        switch (*waitForClick(channels)) {
            case 0:
                // The loop keeps running after this; further clicks on Exit do nothing, as the
                // bridge passes on only the first request.
                bridge.Quit();
                break;
            case 1:
                stopMediaServer();
                menu.stop->Disable();
                menu.start->Enable();
                statusImage().serviceChanged(false);
                break;
            case 2:
                startMediaServer();
                menu.stop->Enable();
                menu.start->Disable();
                statusImage().serviceChanged(true);
                break;
            case 3:
                // The locale comes from a fixed list, so the address is one
                // word and the opener gets it as one argument.
                CliCommand(std::string(kOpener) + " " + helpPageAddress(getWebLocal()),
                           /*background=*/true);
                break;
            case 4:
                CliCommand("./about", /*background=*/true);
                break;
        }
    }
}

}  // namespace

std::string helpPageAddress(const std::string& webLocale) {
    return webServiceBase() + "/" + webLocale + "/welcome/support";
}

void onReady() {
    tray::StatusBarBridge& bridge = tray::statusBarBridge();
    statusImage().refresh();
    bridge.SetTitle("");

    const MenuTexts& texts = menuTexts();
    Menu menu{};
    menu.start = bridge.AddMenuItem(texts.label("StartService"), "");
    menu.stop = bridge.AddMenuItem(texts.label("StopService"), "");
    menu.start->Show();
    menu.stop->Show();
    menu.start->Disable();
    menu.stop->Enable();
    bridge.AddSeparator();
    menu.about = bridge.AddMenuItem(texts.label("About"), "");
    menu.help = bridge.AddMenuItem(texts.label("Help"), "");
    menu.exit = bridge.AddMenuItem(texts.label("Exit"), "Quit the whole app");

    startDetachedTask("tray menu", [menu] { menuLoop(menu); });
}

}  // namespace brevalt
