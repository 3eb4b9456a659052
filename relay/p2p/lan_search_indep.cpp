/*
 * Wraps a stand-alone search handler for the application. Calls go down through a reference taken
 * under the mutex, and reports come back through OtherSearchIndepListener, which reduces a found
 * device to its address. Once release() has emptied handler_, start and stop return -1.
 */
#include "relay/p2p/lan_search_indep.h"

#include "relay/net/lan_search_indep_handler.h"

using mirado::LanDevice;
using mirado::LanSearchIndepHandler;
using mirado::sp;

void OtherSearchIndepListener::onSearched(const char* gid, const sp<LanDevice>& device) {
    if (listener_ != nullptr && device != nullptr) listener_->onSearched(gid, device->address);
}

void OtherSearchIndepListener::onSearched2(const char*, const sp<LanDevice>&) {}

void OtherSearchIndepListener::onSearchFinish() {
    if (listener_ != nullptr) listener_->onSearchFinish();
}

LanSearchIndep* LanSearchIndep::Create(OnLanSearchListener* listener) {
    auto* search = new LanSearchIndep;
    search->handler_ = LanSearchIndepHandler::Create(new OtherSearchIndepListener(listener));
    return search;
}

LanSearchIndep::~LanSearchIndep() {
    release();
}

// Hands out a strong reference, so a release() on another thread cannot destroy the handler during
// the caller's start or stop.
sp<LanSearchIndepHandler> LanSearchIndep::handler() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
}

int LanSearchIndep::start() {
    return start(0, 0);
}

int LanSearchIndep::start(int durationMs, int intervalMs) {
    sp<LanSearchIndepHandler> h = handler();
    return h != nullptr ? h->start(durationMs, intervalMs, nullptr) : -1;
}

int LanSearchIndep::stop() {
    sp<LanSearchIndepHandler> h = handler();
    return h != nullptr ? h->stop() : -1;
}

void LanSearchIndep::release() {
    sp<LanSearchIndepHandler> h;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptied under the lock, so only one caller gets the handler to shut down; the destructor
        // may therefore follow an explicit release().
        h = handler_;
        handler_.clear();
    }
    // Outside the lock: a callback in progress, which may call into this
    // object, is waited for.
    if (h != nullptr) h->requestExit();
}
