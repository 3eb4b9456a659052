// The /agent handler of the control interface: starts relays, keeps them
// alive and reports how they reach their cameras.
//
// The handler works on a plain request/reply pair so it can be driven without
// a socket; AgentHttpServer (agent/http_server.h) connects it to HTTP.
// `handle` may be called from many connection tasks at once; all shared
// state lives in the AgentMap and the service flag. The working directory
// must be the resources folder (./brtpservice, ./uid, ./logs/).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_map.h"
#include "agent/calendar_clock.h"

namespace brevalt {

struct AgentRequest {
    std::string method;  // "GET", "OPTIONS", ...
    std::string target;  // path and query as received, for the log
    std::string uid;     // first value of each query key, empty when missing
    std::string sn;
    std::string action;
};

struct AgentReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;  // empty: no body
    std::string body;
};

class ControlInterface {
  public:
    // `agents` and `serviceStart` outlive every request; relays started by
    // this handler keep `agents` alive until their finish callbacks have run.
    // `clock` gives livesn its hour.
    ControlInterface(std::shared_ptr<AgentMap> agents, const std::atomic<bool>& serviceStart,
                     CalendarClock clock = systemCalendarClock());

    // Answers one request. Never fails; failures become 400 or 500 replies.
    AgentReply handle(const AgentRequest& request) const;

  private:
    AgentReply startRelay(const AgentRequest& request, AgentReply reply) const;
    AgentReply keepAlive(const AgentRequest& request, AgentReply reply) const;

    std::shared_ptr<AgentMap> agents_;
    const std::atomic<bool>& serviceStart_;
    CalendarClock clock_;
};

}  // namespace brevalt
