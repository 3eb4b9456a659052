// Builds the location server's answer for one camera, as the P2P-server
// client receives it, for tests that feed the client without a server.
// Test-only; a plain function.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "relay/net/zelwire/lbs_message.h"

namespace mirado {

// The camera id's P2P server at server:port; the station address and port
// only when given.
inline tagLbsMsgResp lbsAnswer(const std::string& id, const std::string& server, int port,
                               const std::string& station = "", int stationPort = 0) {
    tagLbsMsgResp answer;
    std::memset(&answer, 0, sizeof answer);
    setFixedField(answer.devId, sizeof answer.devId, id);
    setFixedField(answer.zelSvrAddr, sizeof answer.zelSvrAddr, server);
    answer.zelSvrPort = static_cast<uint16_t>(port);
    setFixedField(answer.stationAddr, sizeof answer.stationAddr, station);
    answer.stationPort = static_cast<uint16_t>(stationPort);
    return answer;
}

}  // namespace mirado
