// BrevaltAgent: the streaming agent. Starts the local media server, serves
// the control interface and the local page, and runs the application on the
// main thread until it is asked to quit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "agent/agent_map.h"
#include "agent/agent_report.h"
#include "agent/build_description.h"
#include "agent/control_interface.h"
#include "agent/http_server.h"
#include "agent/login_item.h"
#include "agent/media_server.h"
#include "agent/menu_texts.h"
#include "agent/service_state.h"
#include "agent/tray/status_bar_bridge.h"
#include "agent/tray_menu.h"
#include "common/log.h"
#include "common/resources.h"
#include "common/settings.h"

namespace brevalt {
namespace {

constexpr int kDefaultAgentPort = 8080;
constexpr long long kDefaultMediaServerWaitMs = 1000;

void onExit() {
    Info("onExit");
    stopMediaServer();
}

int runAgent() {
    Info(static_cast<const char*>(kVersionLine));

    const std::string resources = resourcesFolder();
    if (::chdir(resources.c_str()) != 0) {
        // Going on in the starting folder is all that can be done.
    }
    initLog();

    // The bridge is made here, on the main thread, before other tasks start.
    tray::StatusBarBridge& bridge = tray::statusBarBridge();

    menuTexts().loadLanguage();
    makeAutoStart();

    auto agents = std::make_shared<AgentMap>();

    startMediaServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(
        settingInt("BREVALT_AGENT_MEDIA_SERVER_WAIT_MS", kDefaultMediaServerWaitMs, 0, 600000)));

    auto server =
        std::make_shared<AgentHttpServer>(ControlInterface(agents, serviceStart), "./www/");
    const int port =
        static_cast<int>(settingInt("BREVALT_AGENT_PORT", kDefaultAgentPort, 1, 65535));
    std::thread([server, port] {
        if (server->bind("0.0.0.0", port) > 0) server->listen();
    }).detach();

    startReportLoop(reportVersionText(kVersion, kBuildDescription));

    bridge.Register(onReady, onExit);
    bridge.configureWebview("BrevaltStreamingAgent", 490, 290);

    // The application has terminated and the exit callback has run. Relays
    // stay running; the process ends without unwinding the tasks that still
    // serve connections or watch children.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace
}  // namespace brevalt

int main() {
    return brevalt::runAgent();
}
