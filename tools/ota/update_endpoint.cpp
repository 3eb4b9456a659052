/*
 * Serves the update over HTTP on the loopback address. One handler, installed by the constructor,
 * checks the origin, runs the update within the request and answers with its row. bind() must
 * succeed before listen(), which then blocks while serving, and stop() comes from another task.
 */
#include "tools/ota/update_endpoint.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "tools/ota/updater.h"

namespace brevalt {
namespace {

// The nosniff header keeps a browser from treating the text as another type. A newline is added,
// so clients see the row plus one byte.
void plainText(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

UpdateEndpoint::UpdateEndpoint(Updater& updater, std::string trustedOrigin)
    : updater_(updater),
      trustedOrigin_(std::move(trustedOrigin)),
      server_(std::make_unique<httplib::Server>()) {
    // This hook runs before the server picks a handler by method, which is how one function serves
    // GET, POST and the rest. Capturing `this` ties it to the object's address.
    server_->set_pre_routing_handler([this](const httplib::Request& request,
                                            httplib::Response& response) {
        if (request.path != "/update") return httplib::Server::HandlerResponse::Unhandled;
        // The whole string must match, so another scheme or port, or a longer host name that
        // begins the same way, is refused.
        if (request.has_header("Origin") && request.get_header_value("Origin") != trustedOrigin_) {
            Error("update refused for origin ", request.get_header_value("Origin"));
            plainText(response, 403, "forbidden origin");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A returned value is the failing row; an empty one means success. The reply waits until
        // the update has ended.
        if (const auto failure = updater_.update()) {
            plainText(response, 500, failure->json());
        } else {
            plainText(response, 200, httpResponse(UpdateStep::Ok).json());
        }
        return httplib::Server::HandlerResponse::Handled;
    });
}

// Defined here because httplib::Server is an incomplete type in the header, and unique_ptr needs
// the full type to delete it.
UpdateEndpoint::~UpdateEndpoint() = default;

int UpdateEndpoint::bind(int port) {
    const std::string host = "127.0.0.1";
    if (port == 0) {
        // With port 0 the system picks the port, so the number has to come from the server and not
        // from the argument.
        const int bound = server_->bind_to_any_port(host);
        if (bound > 0) return bound;
    } else if (server_->bind_to_port(host, port)) {
        return port;
    }
    Errorln("listen tcp", host + ":" + std::to_string(port) + ":", std::strerror(errno));
    return -1;
}

bool UpdateEndpoint::listen() {
    if (server_->listen_after_bind()) return true;
    Errorln("update endpoint stopped:", std::strerror(errno));
    return false;
}

bool UpdateEndpoint::running() const {
    return server_->is_running();
}

void UpdateEndpoint::stop() {
    server_->stop();
}

}  // namespace brevalt
