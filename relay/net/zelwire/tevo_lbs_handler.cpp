#include "relay/net/zelwire/tevo_lbs_handler.h"

#include <iterator>

#include "relay/net/print_flag.h"
#include "relay/net/zelwire/zelwire_settings.h"

namespace mirado {

namespace {
constexpr const char* kTag = "TevoLBSHandler";
}

TevoLBSHandler::TevoLBSHandler(LbsAddressSink* service, DNSResolver* resolver, int id)
    : service_(service), resolver_(resolver), id_(id) {
    std::string host = readLbsSettings().hostName;
    if (!host.empty()) domains_.emplace(host, tagLbsDomainInfo{});
}

int TevoLBSHandler::start() {
    if (started_) return 0;
    started_ = true;
    index_ = 0;
    if (!domains_.empty()) doDns(domains_.begin()->first.c_str());
    return 0;
}

int TevoLBSHandler::stop() {
    started_ = false;
    return 0;
}

void TevoLBSHandler::doDns(const char* host) {
    if (resolver_ == nullptr || host == nullptr) return;
    sp<DomainTask> task = new DomainTask(0, host);
    // The completion is a static function; the owner is how it finds this handler again.
    task->setOwner(sp<RefBase>(this));
    task->setCallback(&TevoLBSHandler::onDnsDone);
    if (resolver_->doDNS(task, 0) != 0) netLog(kTag, "id: %d, cannot resolve %s", id_, host);
}

void TevoLBSHandler::onDnsDone(int result, const sp<DomainTask>& task) {
    if (task == nullptr) return;
    auto* handler = static_cast<TevoLBSHandler*>(task->getOwner().get());
    if (handler == nullptr) return;
    if (result != 0) {
        netLog(kTag, "id: %d, %s not resolved: %d", handler->id_, task->getHost(), result);
        return;
    }
    handler->setLbsIp(task->getAddress());
}

void TevoLBSHandler::setLbsIp(const char* address) {
    // Drops completions that arrive after stop(), and calls beyond the table: with one name,
    // index_ is 1 after the first address.
    if (!started_ || index_ >= domains_.size()) return;
    auto entry = std::next(domains_.begin(), static_cast<long>(index_));
    entry->second.resolved = 1;
    if (service_ != nullptr) service_->setLbsIp(address, entry->second.spare);
    ++index_;
    if (index_ < domains_.size())
        doDns(std::next(domains_.begin(), static_cast<long>(index_))->first.c_str());
}

int TevoLBSHandler::doTask(const sp<DeviceTask>& /*task*/, int /*kind*/) {
    return 0;
}

}  // namespace mirado
