// The agent program with its desktop status item: under Xvfb, on a private
// session bus, with a stand-in panel (sim/status_panel.py) that speaks the
// StatusNotifier and dbusmenu interfaces as a real panel does. The panel
// finds the item, reads its image, title and menu, and clicks through the
// menu's D-Bus Event call. Namespaces of its own (isolated_main.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "common/test_support/line_exchange.h"
#include "tests/e2e/agent/test_support.h"

namespace brevalt::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixed ports do not clash with programs on the host, because the test has a network namespace of
// its own.
constexpr int kAgentPort = 8080;
constexpr int kPanelPort = 44320;

// Opens a new connection for each command. A refused connection gives "", which item() and
// menuLine() parse without throwing, so a polling caller simply tries again.
std::string panelCommand(const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPanelPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "";
    }
    return exchangeLine(fd, line);
}

// The first line of a file once it has one.
std::string firstLine(const fs::path& path) {
    std::string line;
    waitUntil([&] {
        // Waiting for the newline avoids returning half a display number or bus address. If none
        // comes in time the result is empty, which SetUp checks for.
        const std::string text = readFile(path);
        const size_t end = text.find('\n');
        if (end == std::string::npos) return false;
        line = text.substr(0, end);
        return true;
    });
    return line;
}

// Brings up the display, the bus and the panel for each test, but leaves starting the agent to the
// test, which may choose another bus address.
class TrayDesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = std::make_unique<TempFolder>("tray_desktop_test");
        installBundle(BREVALT_BUNDLE_DIR, folder());
        // Fixed labels let the tests compare whole menu lines. This has to follow installBundle,
        // whose copy would throw on an existing language.json.
        writeFile(folder() / "language.json", R"({
  "en": {"StartService": "Start", "StopService": "Stop", "About": "About", "Help": "Help",
         "Exit": "Exit"},
  "de": {"StartService": "Starten", "StopService": "Stoppen", "About": "Über",
         "Help": "Hilfe", "Exit": "Beenden"}})");
        writeFile(folder() / "local", "de");

        // Xvfb picks a free display and names it; the bus prints its address.
        xvfb_ = std::make_unique<ChildProgram>(
            std::vector<std::string>{"sh", "-c", "exec Xvfb -displayfd 1 -nolisten tcp"}, folder(),
            std::vector<std::string>{}, folder() / "xvfb.out");
        display_ = ":" + firstLine(folder() / "xvfb.out");
        // A bare ":" means Xvfb named no display in time. The failed assertion skips the test
        // body, but TearDown still runs, and resetting the pointers not yet set does nothing.
        ASSERT_NE(display_, ":");
        bus_ = std::make_unique<ChildProgram>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            folder(), std::vector<std::string>{}, folder() / "bus.out");
        busAddress_ = firstLine(folder() / "bus.out");
        ASSERT_FALSE(busAddress_.empty());
        // Needs the address read just above, since the panel and the agent have to meet on the
        // same bus.
        panel_ = std::make_unique<ChildProgram>(
            std::vector<std::string>{"/usr/bin/python3", BREVALT_SOURCE_DIR "/sim/status_panel.py",
                                     std::to_string(kPanelPort)},
            folder(), std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + busAddress_},
            folder() / "panel.out");
        ASSERT_EQ(firstLine(folder() / "panel.out"), "ready") << readFile(folder() / "panel.out");
    }

    void TearDown() override {
        // The agent goes first, while its bus and display still exist. The media server is a
        // process of its own that can outlive the agent, hence the kill by name. The folder goes
        // last because the programs write their output there.
        agent_.reset();
        runShell("killall -q -9 brrtmpsrv 2>/dev/null");
        panel_.reset();
        bus_.reset();
        xvfb_.reset();
        resources_.reset();
    }

    const fs::path& folder() const { return resources_->path(); }
    std::string agentLog() const { return readFile(folder() / "agent.stderr"); }

    void startAgent() { startAgent(busAddress_); }
    void startAgent(const std::string& busAddress) {
        // The empty values keep a Wayland display, a backend choice or a runtime folder of the
        // surrounding session from steering the agent.
        agent_ = startAgentProgram(folder(), {"DISPLAY=" + display_, "WAYLAND_DISPLAY=",
                                              "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                              "BREVALT_TRAY_BACKEND=", "XDG_RUNTIME_DIR="});
    }

    // The item as the panel reads it, null until one has registered.
    static json item() {
        const std::string answer = panelCommand("item");
        // "none" becomes null and an unreadable answer a discarded value. Neither is an object, so
        // callers test is_object() before they trust a field.
        return answer == "none" ? json() : json::parse(answer, nullptr, false);
    }
    // Label, enabled and type of each menu entry, as one line, and the
    // panel's id of each label.
    static std::string menuLine(std::map<std::string, int>* ids = nullptr) {
        // A disabled Starten, an enabled Stoppen and a separator give "Starten(off),Stoppen,-". An
        // answer that is not an array gives "", which matches no expected menu.
        const json menu = json::parse(panelCommand("menu"), nullptr, false);
        if (!menu.is_array()) return "";
        std::string line;
        for (const json& entry : menu) {
            if (!line.empty()) line += ",";
            if (entry["type"] == "separator") {
                // Separators skip the label, enabled and id fields, so they never enter the id
                // map.
                line += "-";
                continue;
            }
            const std::string label = entry["label"];
            line += label + (entry["enabled"].get<bool>() ? "" : "(off)");
            if (ids != nullptr) (*ids)[label] = entry["id"];
        }
        return line;
    }

    std::unique_ptr<TempFolder> resources_;
    std::unique_ptr<ChildProgram> xvfb_;
    std::unique_ptr<ChildProgram> bus_;
    std::unique_ptr<ChildProgram> panel_;
    std::unique_ptr<ChildProgram> agent_;
    std::string display_;
    std::string busAddress_;
};

TEST_F(TrayDesktopTest, APanelSeesTheItemAndItsMenuAndStopsAndStartsTheService) {
    startAgent();
    // The item can register before its image is the running one, so both are awaited. The object
    // check comes first because indexing a discarded value by name throws.
    ASSERT_TRUE(waitUntil([&] { return item().is_object() && item()["icon"] == "#0daed4"; }, 30s))
        << panelCommand("item") << "\n"
        << agentLog();
    const json first = item();
    const std::string themePath = first["props"]["IconThemePath"];
    // rfind with position 0 can match only at the start, so 0 means the path has this prefix. It
    // lies in the test's folder because startAgentProgram sets HOME there.
    EXPECT_EQ(themePath.rfind((folder() / ".cache/brevalt-tray-").string(), 0), 0u) << themePath;
    EXPECT_EQ(first["props"]["Status"], "Active");
    EXPECT_EQ(first["props"]["XAyatanaLabel"], "");  // the title: empty, image only
    ASSERT_TRUE(waitUntil([&] { return menuLine() == "Starten(off),Stoppen,-,Über,Hilfe,Beenden"; }))
        << menuLine();

    std::map<std::string, int> ids;
    // The ids are read once and serve all three clicks, so they have to stay the same when entries
    // are enabled or disabled.
    menuLine(&ids);
    EXPECT_EQ(panelCommand("click " + std::to_string(ids["Stoppen"])), "ok");
    // Menu and image come from separate panel commands and may change at different moments, so the
    // wait ends only when both show the stopped state.
    EXPECT_TRUE(waitUntil([&] {
        return menuLine() == "Starten,Stoppen(off),-,Über,Hilfe,Beenden" &&
               item()["icon"] == "#7e7e7e";
    })) << menuLine()
        << " " << panelCommand("item");
    // The log is read once without waiting, so the killall line has to be there by the time the
    // menu shows the stop.
    EXPECT_NE(agentLog().find("success! cmd:killall brrtmpsrv"), std::string::npos) << agentLog();
    httplib::Client client("127.0.0.1", kAgentPort);
    auto stopped = client.Get("/agent?action=livesn&uid=u1&sn=SN1");
    // A failed request gives an empty result, and reading its status would be invalid, so the test
    // ends here in that case.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 400);
    EXPECT_EQ(stopped->body, "service stop\n");

    EXPECT_EQ(panelCommand("click " + std::to_string(ids["Starten"])), "ok");
    EXPECT_TRUE(waitUntil([&] {
        return menuLine() == "Starten(off),Stoppen,-,Über,Hilfe,Beenden" &&
               item()["icon"] == "#0daed4";
    })) << menuLine()
        << " " << panelCommand("item");
    // The menu may change before requests are served again, so this polls, and a failed request
    // counts as not yet.
    EXPECT_TRUE(waitUntil([&] {
        auto reply = client.Get("/agent?action=livesn&uid=u1&sn=SN1");
        return reply && reply->status == 200;
    }));

    // Exit from the panel ends the agent through its normal exit.
    EXPECT_EQ(panelCommand("click " + std::to_string(ids["Beenden"])), "ok");
    const int status = agent_->wait(30s);
    EXPECT_EQ(status, 0) << agentLog();
    EXPECT_NE(agentLog().find("onExit"), std::string::npos);
    // The images written for the panel went with it.
    for (const auto& entry : fs::directory_iterator(folder() / ".cache")) {
        // Only entries with the image prefix are forbidden. The .cache folder itself has to
        // remain, since iterating a missing folder throws.
        EXPECT_NE(entry.path().filename().string().rfind("brevalt-tray-", 0), 0u) << entry.path();
    }
}

TEST_F(TrayDesktopTest, WithoutASessionBusTheAgentSaysWhyAndStillServes) {
    // Nothing listens at this path, so each connection attempt fails although the address is well
    // formed.
    startAgent("unix:path=" + (folder() / "no-bus").string());
    // Waiting for the third and last attempt means the request below is made after the tray has
    // run out of attempts, not while it is still trying.
    EXPECT_TRUE(waitUntil([&] {
        return agentLog().find("tray: no session bus (attempt 3 of 3): ") != std::string::npos;
    })) << agentLog();
    httplib::Client client("127.0.0.1", kAgentPort);
    EXPECT_TRUE(waitUntil([&] {
        auto reply = client.Get("/agent?action=livesn&uid=u1&sn=SN1");
        return reply && reply->status == 200;
    })) << agentLog();
}

}  // namespace
}  // namespace brevalt::test
