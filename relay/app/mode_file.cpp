/*
 * Builds the mode line as JSON and puts it in place by writing a temporary file in the same folder
 * and renaming it over the old one. A failure on the way removes the temporary file and leaves the
 * old mode file as it was.
 */
#include "relay/app/mode_file.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

std::string modeText(int mode) {
    switch (mode) {
        case 1:
            return "p2p";
        case 2:
            return "relay";
        case 3:
            return "lan";
        default:
            return "unknown(" + std::to_string(mode) + ")";
    }
}

std::string modeFileContent(const std::string& uid, const std::string& sn, const std::string& mode) {
    // Keeps the keys in the order they are added; plain json would sort them.
    nlohmann::ordered_json object;
    object["uid"] = uid;
    object["sn"] = sn;
    object["mode"] = mode;
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool writeModeFile(const std::string& folder, const std::string& uid, const std::string& sn,
                   int mode) {
    const std::string path = folder + "/" + sn;
    // A dot name of our own process: never a serial number, never shared.
    const std::string temporary = folder + "/." + sn + "." + std::to_string(::getpid());
    const std::string content = modeFileContent(uid, sn, modeText(mode));
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // Closing flushes buffered bytes, so a full disk may show only here.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
