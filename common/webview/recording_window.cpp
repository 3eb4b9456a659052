#include "common/webview/recording_window.h"

namespace brevalt {

RecordingWindow::RecordingWindow(const WebWindowOptions& options) : options_(options) {}

RecordingWindow::~RecordingWindow() = default;

void RecordingWindow::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    title_ = title;
}

void RecordingWindow::setFixedSize(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
    resizable_ = false;
}

void RecordingWindow::navigate(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    navigations_.push_back(address);
    page_ = address;
}

bool RecordingWindow::bind(const std::string& name, Binding binding) {
    std::lock_guard<std::mutex> lock(mutex_);
    return bindings_.emplace(name, std::move(binding)).second;
}

void RecordingWindow::answer(const std::string& callId, bool ok, const std::string& resultJson) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.emplace(callId, Answer{ok, resultJson});
    changed_.notify_all();
}

void RecordingWindow::dispatch(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
}

void RecordingWindow::terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
}

void RecordingWindow::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    ended_ = false;
    changed_.notify_all();
    while (!stop_) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    stop_ = false;
    running_ = false;
    ended_ = true;
    changed_.notify_all();
}

WebWindowOptions RecordingWindow::options() const {
    return options_;
}

std::string RecordingWindow::title() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
}

int RecordingWindow::width() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
}

int RecordingWindow::height() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
}

bool RecordingWindow::resizable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resizable_;
}

std::vector<std::string> RecordingWindow::navigations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return navigations_;
}

std::vector<std::string> RecordingWindow::boundNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, binding] : bindings_) names.push_back(name);
    return names;
}

bool RecordingWindow::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool RecordingWindow::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void RecordingWindow::showPage(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_ = address;
}

std::string RecordingWindow::call(const std::string& name, const std::string& argumentsJson) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = std::to_string(nextCall_++);
    if (!isTrustedPage(page_, options_.trustedOrigin)) {
        answers_.emplace(id, Answer{false, "\"refused\""});
        changed_.notify_all();
        return id;
    }
    auto binding = bindings_.find(name);
    if (binding == bindings_.end()) {
        answers_.emplace(id, Answer{false, "\"unknown function\""});
        changed_.notify_all();
        return id;
    }
    tasks_.push_back([fn = binding->second, id, argumentsJson] { fn(id, argumentsJson); });
    changed_.notify_all();
    return id;
}

std::optional<RecordingWindow::Answer> RecordingWindow::waitAnswer(
    const std::string& callId, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(callId) > 0; })) {
        return std::nullopt;
    }
    return answers_[callId];
}

bool RecordingWindow::waitRunning(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ || ended_; });
}

void RecordingWindow::pressClose() {
    terminate();
}

}  // namespace brevalt
