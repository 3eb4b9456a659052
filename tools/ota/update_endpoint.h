// The updater's local endpoint: "/update", any method, runs the update and
// answers its row as plain text (200 with row 0 on success, 500 with the
// failing row). It listens on the loopback address only, and refuses with
// 403 a request whose Origin header is present and is not the web
// service's, so no other page the user opens can start an update.
//
// listen() blocks its task until stop() (from any other task) or a failure;
// each request runs on a task of the server's own.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace brevalt {

class Updater;

class UpdateEndpoint {
  public:
    // `trustedOrigin`: "https://host[:port]" of the web service.
    UpdateEndpoint(Updater& updater, std::string trustedOrigin);
    ~UpdateEndpoint();
    UpdateEndpoint(const UpdateEndpoint&) = delete;
    UpdateEndpoint& operator=(const UpdateEndpoint&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port). Returns the port, or -1
    // after logging the failure with Errorln.
    int bind(int port);
    // Serves until stop(); false (logged) when the server fails.
    bool listen();
    // True while listen() serves.
    bool running() const;
    // Ends listen(); call it only once running() holds.
    void stop();

  private:
    Updater& updater_;
    std::string trustedOrigin_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace brevalt
