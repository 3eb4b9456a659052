// The updater's result record and its table of rows, shared by the window's
// update call and the local endpoint. Plain data and pure functions.
#pragma once

#include <string>

namespace brevalt {

struct ErrResp {
    int num = 0;
    std::string msg;
    std::string detail;

    // Compact JSON with the members errnum, errmsg, detail in this order;
    // "<", ">" and "&" written as \u003c, \u003e, \u0026.
    std::string json() const;
};

// The rows, detail empty: 0 success of the endpoint, then one per step.
enum class UpdateStep { Ok = 0, Download = 1, Digest = 2, Open = 3, Unpack = 4 };
ErrResp httpResponse(UpdateStep step);

// The step's row with `detail` set.
ErrResp stepFailure(UpdateStep step, const std::string& detail);

}  // namespace brevalt
