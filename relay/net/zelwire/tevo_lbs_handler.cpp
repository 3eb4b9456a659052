#include "relay/net/zelwire/tevo_lbs_handler.h"

#include <iterator>

#include "relay/net/print_flag.h"
#include "relay/net/zelwire/zelwire_settings.h"

namespace mirado {

namespace {
constexpr const char* kTag = "TevoLBSHandler";
}

TevoLBSHandler::TevoLBSHandler(LbsAddressSink* service, LbsNameResolver* resolver, int id)
    : service_(service), resolver_(resolver), id_(id) {
    std::string host = readLbsSettings().hostName;
    if (!host.empty()) domains_.emplace(host, tagLbsDomainInfo{});
}

int TevoLBSHandler::start() {
    if (started_) return 0;
    started_ = true;
    index_ = 0;
    if (!domains_.empty()) doDns(domains_.begin()->first);
    return 0;
}

int TevoLBSHandler::stop() {
    started_ = false;
    return 0;
}

void TevoLBSHandler::doDns(const std::string& host) {
    if (resolver_ == nullptr) return;
    sp<TevoLBSHandler> self(this);
    int taken = resolver_->resolveHost(
        host, [self](int result, const std::string& address) { onDnsDone(result, self, address); });
    if (taken != 0) netLog(kTag, "id: %d, cannot resolve %s", id_, host.c_str());
}

void TevoLBSHandler::onDnsDone(int result, const sp<TevoLBSHandler>& handler,
                               const std::string& address) {
    if (handler == nullptr) return;
    if (result != 0) {
        netLog(kTag, "id: %d, resolution failed: %d", handler->id_, result);
        return;
    }
    handler->setLbsIp(address.c_str());
}

void TevoLBSHandler::setLbsIp(const char* address) {
    if (!started_ || index_ >= domains_.size()) return;
    auto entry = std::next(domains_.begin(), static_cast<long>(index_));
    entry->second.resolved = 1;
    if (service_ != nullptr) service_->setLbsIp(address, entry->second.spare);
    ++index_;
    if (index_ < domains_.size())
        doDns(std::next(domains_.begin(), static_cast<long>(index_))->first);
}

}  // namespace mirado
