/*
 * Connects the page's two functions to the updater and keeps the threads that run it. Each call of
 * `update` adds a thread to workers_, which runs the updater and then answers the page while the
 * window's loop goes on in run(). mutex_ guards that list; the updates themselves queue inside the
 * Updater.
 */
#include "tools/ota/update_window.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/url_escape.h"
#include "common/web_service.h"

namespace brevalt {

std::string updatePageAddress(const std::string& base, const std::string& locale,
                              const std::string& installed, const std::string& newVersion,
                              std::time_t now) {
    return base + "/" + pathEscape(locale) + "/agent_version/upgrade/" +
           pathEscape(installed) + "/" + pathEscape(newVersion) +
           "/?t=" + std::to_string(static_cast<long long>(now));
}

UpdateWindow::UpdateWindow(WebWindow& window, Updater& updater)
    : window_(window), updater_(updater) {}

UpdateWindow::~UpdateWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    // run() empties the list, so threads remain here only if it did not get that far. Destroying a
    // joinable std::thread would end the process.
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void UpdateWindow::open(const std::string& pageAddress) {
    window_.setTitle("BrevaltAgentUpdater");
    window_.setFixedSize(400, 220);
    window_.navigate(pageAddress);
    window_.bind("cancel", [this](const std::string& callId, const std::string&) {
        Infof("Press cancel");
        window_.terminate();
        window_.answer(callId, true, "\"\"");
    });
    window_.bind("update",
                 [this](const std::string& callId, const std::string&) { onUpdate(callId); });
}

void UpdateWindow::onUpdate(const std::string& callId) {
    Infof("Press update");
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, callId] {
        if (const auto failure = updater_.update()) {
            // The row's text is dumped once more as a JSON string, so the page receives a string
            // to parse, not an object.
            window_.answer(callId, true, nlohmann::json(failure->json()).dump());
            return;
        }
        ::unlink(updater_.settings().archivePath.c_str());
        // Answered before terminate(), while the page is still there to receive it.
        window_.answer(callId, true, "\"ok\"");
        window_.terminate();
    });
}

void UpdateWindow::run() {
    window_.run();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

}  // namespace brevalt
