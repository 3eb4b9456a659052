/*
 * Defines the service flag, which starts out true.
 */
#include "agent/service_state.h"

namespace brevalt {

std::atomic<bool> serviceStart{true};

}  // namespace brevalt
