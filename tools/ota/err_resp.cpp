/*
 * Maps each update step to a fixed number and message and renders such a row as JSON.
 * stepFailure() starts from the row httpResponse() gives and fills in the detail, and json() turns
 * the result into text that can also stand inside HTML.
 */
#include "tools/ota/err_resp.h"

#include <nlohmann/json.hpp>

namespace brevalt {

std::string ErrResp::json() const {
    nlohmann::ordered_json record;
    record["errnum"] = num;
    record["errmsg"] = msg;
    record["detail"] = detail;
    // The indent of -1 keeps it on one line. The replace handler puts U+FFFD in place of invalid
    // UTF-8; the default handler would throw, and a detail text may quote arbitrary bytes.
    const std::string compact =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The three characters can only stand inside the strings here.
    std::string escaped;
    for (char c : compact) {
        if (c == '<') {
            escaped += "\\u003c";
        } else if (c == '>') {
            escaped += "\\u003e";
        } else if (c == '&') {
            escaped += "\\u0026";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

ErrResp httpResponse(UpdateStep step) {
    switch (step) {
        case UpdateStep::Ok:
            return {0, "update ok!", ""};
        case UpdateStep::Download:
            return {1, "download failed", ""};
        case UpdateStep::Digest:
            return {2, "md5 failed", ""};
        case UpdateStep::Open:
            return {3, "ota file open error", ""};
        case UpdateStep::Unpack:
            return {4, "file decompress error", ""};
    }
    return {};
}

ErrResp stepFailure(UpdateStep step, const std::string& detail) {
    ErrResp row = httpResponse(step);
    row.detail = detail;
    return row;
}

}  // namespace brevalt
