// The recording backend of WebWindow (web_window.h), for tests: it keeps
// what the program asked of the window and lets the test act as the page
// (call a bound function and wait for its answer) and as the user (the
// close button).
//
// The program side keeps the WebWindow rules: run() on the thread that will
// be the main thread, bindings and dispatched tasks run there. The test
// side (the functions below the interface) may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/webview/web_window.h"

namespace brevalt {

class RecordingWindow : public WebWindow {
  public:
    explicit RecordingWindow(const WebWindowOptions& options);
    ~RecordingWindow() override;
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    void setTitle(const std::string& title) override;
    void setFixedSize(int width, int height) override;
    void navigate(const std::string& address) override;
    bool bind(const std::string& name, Binding binding) override;
    void answer(const std::string& callId, bool ok, const std::string& resultJson) override;
    void dispatch(std::function<void()> task) override;
    void terminate() override;
    void run() override;

    struct Answer {
        bool ok = false;
        std::string resultJson;
    };

    // What the program did.
    WebWindowOptions options() const;
    std::string title() const;
    int width() const;
    int height() const;
    bool resizable() const;
    std::vector<std::string> navigations() const;
    std::vector<std::string> boundNames() const;
    bool running() const;
    // True once run() has returned (and not started again).
    bool ended() const;

    // The page now shown; navigate() sets it, and a test may move it
    // elsewhere to act as a page the view went to.
    void showPage(const std::string& address);

    // Acts as the page calling `name`: the call reaches the binding on the
    // main thread (inside run()). Returns the call id. A call the window
    // refuses (untrusted page, unknown name) is answered at once, rejected.
    std::string call(const std::string& name, const std::string& argumentsJson = "[]");

    // Waits for the answer of call `callId`.
    std::optional<Answer> waitAnswer(const std::string& callId,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits until run() is running (or has ended).
    bool waitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Acts as the user pressing the close button.
    void pressClose();

  private:
    const WebWindowOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string title_;
    int width_ = 0;
    int height_ = 0;
    bool resizable_ = true;
    std::vector<std::string> navigations_;
    std::string page_;
    std::map<std::string, Binding> bindings_;
    std::deque<std::function<void()>> tasks_;
    std::map<std::string, Answer> answers_;
    int nextCall_ = 1;
    bool running_ = false;
    bool ended_ = false;
    bool stop_ = false;
};

}  // namespace brevalt
