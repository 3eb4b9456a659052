/*
 * Answers the page's requests to start a relay or keep one alive. handle checks the service flag,
 * the method, the action and the identifiers in that order, then passes the reply, already
 * carrying the cross-origin headers, to startRelay or keepAlive. Both work on the shared AgentMap,
 * whose record of a relay is removed by the callback given to the child command.
 */
#include "agent/control_interface.h"

#include <chrono>

#include "agent/camera_identity.h"
#include "agent/camera_mode.h"
#include "agent/json_text.h"
#include "agent/relay_command.h"
#include "agent/uid_file.h"
#include "common/log.h"

namespace brevalt {
namespace {

constexpr const char* kTextContentType = "text/plain; charset=utf-8";

void addCrossOriginHeaders(AgentReply& reply) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
    reply.headers.emplace_back("Access-Control-Allow-Headers",
                               "X-Requested-With, Content-Type, Accept");
    reply.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
}

// The plain error form: status, the text and a line feed.
AgentReply plainError(AgentReply reply, int status, const std::string& text) {
    // Takes over the reply it is given, so headers added earlier, such as the cross-origin ones,
    // stay on the error.
    reply.status = status;
    reply.contentType = kTextContentType;
    reply.body = text + "\n";
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

AgentReply jsonReply(AgentReply reply, std::string body) {
    reply.status = 200;
    reply.contentType = kTextContentType;
    reply.body = std::move(body);
    return reply;
}

std::string hoursSince1970(std::chrono::system_clock::time_point now) {
    // Rounds down to whole hours: 7,199 seconds after the epoch gives "1", and 7,200 gives "2".
    return std::to_string(std::chrono::floor<std::chrono::hours>(now.time_since_epoch()).count());
}

}  // namespace

// The flag is kept by reference and must outlive this object, while the map is shared.
ControlInterface::ControlInterface(std::shared_ptr<AgentMap> agents,
                                   const std::atomic<bool>& serviceStart, CalendarClock clock)
    : agents_(std::move(agents)), serviceStart_(serviceStart), clock_(std::move(clock)) {}

AgentReply ControlInterface::handle(const AgentRequest& request) const {
    // This refusal starts from an empty reply, so unlike the later ones it has no cross-origin
    // headers.
    if (!serviceStart_.load()) return plainError({}, 400, "service stop");

    AgentReply reply;
    addCrossOriginHeaders(reply);
    Infof("%s", request.target.c_str());
    Infof("uid:%s,sn:%s,action:%s", request.uid.c_str(), request.sn.c_str(),
          request.action.c_str());

    // A browser's preflight carries the query of the request it announces;
    // acting on it would start a relay that the real request then kills.
    if (request.method == "OPTIONS") return reply;

    const bool start = request.action == "start";
    const bool liveSn = request.action == "livesn";
    // Any other action gets the bare reply with its headers, and its identifiers are not checked.
    if (!start && !liveSn) return reply;

    // Must come before both branches, because the sn becomes part of a file path in readMode and
    // both values go into the relay's command line.
    if (const char* problem = cameraIdentityProblem(request.uid, request.sn)) {
        return plainError(std::move(reply), 400, problem);
    }
    return start ? startRelay(request, std::move(reply)) : keepAlive(request, std::move(reply));
}

AgentReply ControlInterface::startRelay(const AgentRequest& request, AgentReply reply) const {
    if (const char* problem = startUidProblem(request.uid)) {
        return plainError(std::move(reply), 400, problem);
    }
    const std::string sn = request.sn;
    // Holds its own shared pointer and copy of sn, since the relay may end long after this request
    // and its reply are gone.
    auto forgetRelay = [agents = agents_, sn](const ChildHandle& child) {
        agents->removeIfCurrent(sn, child);
    };
    // Capturing by reference is enough here, as restart runs this function before it returns.
    const CliResult started = agents_->restart(sn, [&] {
        return CliCommand(relayCommandLine(request.uid, sn), /*background=*/true, forgetRelay,
                          SpawnOptions{.blockKeepAliveSignal = true, .outliveCaller = true});
    });
    if (!started.child) {
        Errorln("start relay:", started.error);
        return plainError(std::move(reply), 500, started.error);
    }
    // Written only after a successful start, so a failed one leaves the uid of the last started
    // relay for the agent's report.
    updateUidFile(request.uid);
    return jsonReply(std::move(reply), jsonStringObject({{"errmsg", "ok"}}));
}

AgentReply ControlInterface::keepAlive(const AgentRequest& request, AgentReply reply) const {
    const long long age = agents_->keepAlive(request.sn);
    // The mode comes from the relay's file and not from the map, so it can be filled in even when
    // no relay is recorded and the age is 0.
    const std::string mode = readMode(request.sn);
    const std::string hour = hoursSince1970(clock_());
    const std::string start = std::to_string(age);
    return jsonReply(std::move(reply), jsonStringObject({{"uid", request.uid},
                                                         {"sn", request.sn},
                                                         {"mode", mode},
                                                         {"hour", hour},
                                                         {"start", start}}));
}

}  // namespace brevalt
