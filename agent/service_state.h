// The service flag: true while the media server is meant to run and the
// control interface serves requests. The menu's Stop and Start items switch
// it; the control interface and the report read it from other tasks.
#pragma once

#include <atomic>

namespace brevalt {

extern std::atomic<bool> serviceStart;

}  // namespace brevalt
