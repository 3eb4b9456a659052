// Test helper: a started service that keeps to the test's network
// namespace: it searches the LAN on 127.0.0.1 only (on lanPort when given)
// and knows no location server. For tests of what runs on a service (data
// channels); its notifications go nowhere, and stopLocalService ends it.
// Null when it cannot start (the test's assertions report it). Any test
// thread, one call at a time (it sets environment variables for the
// creation).
#pragma once

#include "common/test_support/scoped_env.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {

inline sp<TevoService> startLocalService(const char* lanPort = nullptr) {
    brevalt::ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
    brevalt::ScopedEnv port("BREVALT_LAN_SEARCH_PORT", lanPort);
    brevalt::ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
    brevalt::ScopedEnv lbsHost("BREVALT_LBS_HOST", nullptr);
    sp<TevoService> service = TevoService::Create(new QuietNotify);
    if (service == nullptr || service->start() != 0) return nullptr;
    return service;
}

// Stops and drops the channel running on the service (anything with a
// stop()), then the service; either may be null.
template <typename Channel>
void stopLocalService(sp<TevoService>& service, sp<Channel>& channel) {
    if (channel != nullptr) channel->stop();
    channel = nullptr;
    if (service != nullptr) service->stop();
    service = nullptr;
}

}  // namespace mirado
