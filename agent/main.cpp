// BrevaltAgent: the streaming agent. Takes its control port first (a second
// agent ends there, before it can touch the first one's media server), then
// starts and supervises the local media server, serves the control interface
// and the local page, and runs the application on the main thread until it
// is asked to quit; its exit stops the media server and leaves relays
// running.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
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
#include "common/task_start.h"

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

    // A client or child that goes away answers EPIPE instead of ending the
    // agent; relays inherit this and outlive the agent's output pipes.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string resources = resourcesFolder();
    const int chdirError = ::chdir(resources.c_str()) != 0 ? errno : 0;
    initLog();
    if (chdirError != 0) {
        // The agent goes on in the folder it was started in.
        Errorln("chdir", resources + ":", std::strerror(chdirError));
    }

    auto agents = std::make_shared<AgentMap>();
    auto server =
        std::make_shared<AgentHttpServer>(ControlInterface(agents, serviceStart), "./www/");
    const int port =
        static_cast<int>(settingInt("BREVALT_AGENT_PORT", kDefaultAgentPort, 1, 65535));
    if (server->bind("0.0.0.0", port) < 0) {
        Errorf(
            "port %d is taken (is another BrevaltAgent running?); ending without starting "
            "anything",
            port);
        std::fflush(nullptr);
        ::_exit(1);
    }

    // The bridge is made here, on the main thread, before other tasks start.
    tray::StatusBarBridge& bridge = tray::statusBarBridge();

    menuTexts().loadLanguage();
    makeAutoStart();

    startMediaServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(
        settingInt("BREVALT_AGENT_MEDIA_SERVER_WAIT_MS", kDefaultMediaServerWaitMs, 0, 600000)));

    startDetachedTask("http server", [server] { server->listen(); });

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
