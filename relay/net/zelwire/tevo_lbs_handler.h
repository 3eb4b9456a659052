// TevoLBSHandler resolves the built-in location-server host names (setting
// BREVALT_LBS_HOST; none by default) one after the other with the DNS
// resolver and hands each resolved address to the P2P service, which stores
// it in the location client's resolved slot (LbsSvrConn::setLbsIp). Each
// name is resolved at most once per start; a failed name ends the
// resolution (no retry), and the default server stays in use.
//
// Reference counted; the service creates it at initialisation and calls
// start and stop. Every operation, and the resolver's completion, runs on
// the network thread. The service and the resolver outlive the handler.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "relay/foundation/ref_base.h"
#include "relay/foundation/strong_pointer.h"
#include "relay/net/dns_resolver.h"
#include "relay/net/domain_task.h"

namespace mirado {

class DeviceTask;

struct tagLbsDomainInfo {
    uint32_t resolved = 0;  // 1 once resolved
    int32_t spare = -1;     // handed to the service with the address
};

// Where resolved addresses go: the service.
class LbsAddressSink {
  public:
    virtual ~LbsAddressSink() = default;
    virtual void setLbsIp(const char* address, int spare) = 0;
};

class TevoLBSHandler : public RefBase {
  public:
    // The table holds the built-in host name, when the setting gives one.
    TevoLBSHandler(LbsAddressSink* service, DNSResolver* resolver, int id);

    // Starts resolving the names in key order (once per start). Returns 0.
    int start();
    // Ends the resolution; later completions change nothing. Returns 0.
    int stop();
    // Hands host to the resolver (a task of kind 0, completed by onDnsDone).
    void doDns(const char* host);
    // The resolver's completion: result 0 passes the task's address on.
    static void onDnsDone(int result, const sp<DomainTask>& task);
    // Marks the name being resolved done, hands address to the service and
    // resolves the next name.
    void setLbsIp(const char* address);
    // Takes no device work: returns 0 and leaves the task as it is (it is
    // neither completed nor kept).
    int doTask(const sp<DeviceTask>& task, int kind);

    int id() const { return id_; }
    // The host-name table (for the service's state queries and tests).
    const std::map<std::string, tagLbsDomainInfo>& domains() const { return domains_; }

  protected:
    ~TevoLBSHandler() override = default;

  private:
    LbsAddressSink* const service_;
    DNSResolver* const resolver_;
    const int id_;
    std::map<std::string, tagLbsDomainInfo> domains_;
    size_t index_ = 0;
    bool started_ = false;
};

}  // namespace mirado
