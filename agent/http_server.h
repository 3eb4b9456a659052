// The agent's HTTP server: "/agent" (exactly that path, any method) goes to
// the ControlInterface, every other path to the static files of ./www/.
//
// Each connection is served on a task of its own. listen() blocks the
// calling task until stop() is called from another task or the server
// fails; the other operations may be called from any task.
#pragma once

#include <memory>
#include <string>

#include "agent/control_interface.h"

namespace httplib {
class Server;
}

namespace brevalt {

class AgentHttpServer {
  public:
    // `webRoot` is the folder of the local page ("./www/" in the agent).
    AgentHttpServer(ControlInterface controlInterface, std::string webRoot);
    ~AgentHttpServer();
    AgentHttpServer(const AgentHttpServer&) = delete;
    AgentHttpServer& operator=(const AgentHttpServer&) = delete;

    // Binds `host`:`port` (port 0: any free port). Returns the bound port,
    // or -1 after logging the failure with its reason.
    int bind(const std::string& host, int port);

    // Serves the bound socket until stop(). Returns false (logged) when the
    // server fails.
    bool listen();

    // Ends listen(); connections in progress finish first.
    void stop();

  private:
    ControlInterface controlInterface_;
    std::string webRoot_;
    std::string address_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace brevalt
