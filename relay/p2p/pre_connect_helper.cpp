#include "relay/p2p/pre_connect_helper.h"

#include "relay/p2p/tevo_service.h"

namespace mirado {

int PreConnectHelper::doTask(const sp<TevoDevice>& device, int /*id*/, int /*unused*/) {
    if (device == nullptr || service_ == nullptr) return 0;
    service_->inLanDevice(device);
    return 0;
}

}  // namespace mirado
