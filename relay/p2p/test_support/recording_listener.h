// Test helpers: a NotifyListener that records every notification with the
// thread it came on, and checks, for each state change, that the service
// can be entered from inside notify (the service mutex is free) and already
// holds the state it reports; and one that ignores them all, for tests and
// benchmarks that watch something else. Any thread; waits poll the record.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/p2p/tevo_service.h"

namespace mirado {

struct Notification {
    int what = 0;
    int value1 = 0;
    int value2 = 0;
    std::string text;     // obj as text (kind 5: the identifier)
    std::string text2;    // kind 5: the function text
    int stateInside = 0;  // kind 1: getDevState(text) read inside notify
    bool operator==(const Notification& o) const {
        return what == o.what && value1 == o.value1 && value2 == o.value2 && text == o.text &&
               text2 == o.text2;
    }
};

class RecordingListener : public NotifyListener {
  public:
    // The service to call back into from notify (set after Create).
    void attach(TevoService* service) {
        std::lock_guard<std::mutex> hold(lock_);
        service_ = service;
    }
    // Runs inside every notify, after the record is made.
    void onNotify(std::function<void(const Notification&)> hook) {
        std::lock_guard<std::mutex> hold(lock_);
        hook_ = std::move(hook);
    }

    void notify(int what, int value1, int value2, const void* obj) override {
        Notification n{what, value1, value2, {}, {}, 0};
        if (what == TEVO_NOTIFY_FUN_INFO) {
            auto* record = static_cast<const TevoFunInfo*>(obj);
            n.text = record->id;
            n.text2 = record->text;
        } else if (obj != nullptr) {
            n.text = static_cast<const char*>(obj);
        }
        TevoService* service;
        std::function<void(const Notification&)> hook;
        {
            std::lock_guard<std::mutex> hold(lock_);
            service = service_;
            hook = hook_;
        }
        if (what == TEVO_NOTIFY_DEV_STATE && service != nullptr)
            n.stateInside = service->getDevState(n.text.c_str());
        {
            std::lock_guard<std::mutex> hold(lock_);
            seen_.push_back(n);
        }
        if (hook) hook(n);
    }

    std::vector<Notification> all() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    // The notifications about one identifier (kind 5: its record's id).
    std::vector<Notification> about(const std::string& id) {
        std::vector<Notification> out;
        for (const Notification& n : all())
            if (n.text == id || n.text.rfind(id + ":", 0) == 0 || n.text.rfind(id + "---", 0) == 0)
                out.push_back(n);
        return out;
    }
    // The states reported for id, in order.
    std::vector<int> states(const std::string& id) {
        std::vector<int> out;
        for (const Notification& n : all())
            if (n.what == TEVO_NOTIFY_DEV_STATE && n.text == id) out.push_back(n.value1);
        return out;
    }

  private:
    std::mutex lock_;
    TevoService* service_ = nullptr;
    std::function<void(const Notification&)> hook_;
    std::vector<Notification> seen_;
};

// For a service whose notifications nobody watches.
class QuietNotify : public NotifyListener {
  public:
    void notify(int, int, int, const void*) override {}
};

}  // namespace mirado
