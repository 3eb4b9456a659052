// TevoCloudSvrHandler: the service's client of the cloud-token server. The
// service creates it at initialisation, starts it with the service and
// stops it with the service, and never gives it work, so it opens no
// connection; as it stands it keeps only its started flag.
//
// tagNewCloud4Resp is the record of its answers that the service reports as
// notify kind 10.
//
// Threads: start and stop on the network thread. The service outlives it.
#pragma once

#include <cstdint>

#include "relay/foundation/ref_base.h"

struct tagNewCloud4Resp {
    int32_t value = 0;
    char text[1024] = {};  // need not be terminated
};

namespace mirado {

class TevoService;

class TevoCloudSvrHandler : public RefBase {
  public:
    TevoCloudSvrHandler(TevoService* service, unsigned id) : service_(service), id_(id) {}

    int start() {
        started_ = true;
        return 0;
    }
    int stop() {
        started_ = false;
        return 0;
    }
    bool started() const { return started_; }
    unsigned id() const { return id_; }

  protected:
    ~TevoCloudSvrHandler() override = default;

  private:
    TevoService* const service_;
    const unsigned id_;
    bool started_ = false;
};

}  // namespace mirado
