// The updater's window: the web service's update page with the page
// functions `cancel` and `update`.
//
// `update` runs the update on a worker task, so the window stays alive, and
// settles the page's promise when it ends: "ok" after a success (the window
// then closes and ./ota.tgz is removed), else the failing row's JSON text
// (the window stays for another try or cancel). `cancel` ends the window.
// run() returns once the window is closed and no update is running any
// more: closing the window during an update waits for the update.
//
// Main thread: the constructor, open() and run(); the window's own rules
// hold for the rest (web_window.h).
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/webview/web_window.h"
#include "tools/ota/updater.h"

namespace brevalt {

// base + "/<locale>/agent_version/upgrade/<installed>/<newver>/?t=<now>",
// the versions escaped for a path element.
std::string updatePageAddress(const std::string& base, const std::string& locale,
                              const std::string& installed, const std::string& newVersion,
                              std::time_t now);

class UpdateWindow {
  public:
    UpdateWindow(WebWindow& window, Updater& updater);
    ~UpdateWindow();
    UpdateWindow(const UpdateWindow&) = delete;
    UpdateWindow& operator=(const UpdateWindow&) = delete;

    // Title "BrevaltAgentUpdater", 400 by 220 fixed, the page, the bindings.
    void open(const std::string& pageAddress);

    // Runs the window; returns when it is closed and no update runs.
    void run();

  private:
    void onUpdate(const std::string& callId);

    WebWindow& window_;
    Updater& updater_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace brevalt
