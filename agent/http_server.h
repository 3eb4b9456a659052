// The agent's HTTP server: "/agent" (exactly that path, any method) goes to
// the ControlInterface, every other path to the static files of ./www/.
//
// The server stays answerable for everyone while some clients misbehave:
// - connections are bounded in total and per peer address, and one peer
//   never holds more than half of the total; when every place is taken, the
//   connection that has waited longest for its request head (past a short
//   grace) is closed to make room; one beyond a bound still gets a 503 at
//   once and is closed;
// - a request must arrive whole (head and body) within the request deadline
//   of its connection's start or of the previous answer, or the connection
//   is closed, so clients that trickle bytes or idle on a kept-alive
//   connection give their place back;
// - a request head is bounded in bytes (kMaxHeadBytes) and header lines
//   (kMaxHeaderLines): 431 beyond; bodies are read and dropped (none is
//   used), and one larger than kMaxBodyBytes is answered 413 and closed;
// - pipelined requests are answered in order;
// - ranges of static files are streamed from the file, and a request for
//   more than one range is answered 416;
// - the listen backlog is kListenBacklog.
// Requests are served by a fixed set of worker tasks made at listen(), so no
// connection ever needs a new thread.
//
// bind() and listen() are called once each, in that order, from one task;
// listen() blocks that task until stop(), which may be called from any
// task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/control_interface.h"

namespace brevalt {

struct HttpServerLimits {
    static constexpr int kListenBacklog = 511;
    static constexpr std::size_t kMaxHeadBytes = 32 * 1024;
    static constexpr int kMaxHeaderLines = 100;
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

    int maxConnections = 512;
    int maxConnectionsPerPeer = 256;
    std::chrono::milliseconds requestDeadline{10000};
    // How long a connection may wait for its request head before a new
    // client may take its place when every place is taken.
    std::chrono::milliseconds headGrace{1000};
    int workers = 4;

    // The defaults, changed by BREVALT_AGENT_MAX_CONNECTIONS,
    // BREVALT_AGENT_MAX_CONNECTIONS_PER_PEER, BREVALT_AGENT_REQUEST_DEADLINE_MS,
    // BREVALT_AGENT_HEAD_GRACE_MS and BREVALT_AGENT_HTTP_WORKERS. The per-peer
    // bound is at most half the total. maxConnections is also kept well below
    // the process's descriptor limit, so accepting can never starve the
    // rest of the agent of descriptors.
    static HttpServerLimits fromSettings();
};

class AgentHttpServer {
  public:
    // `webRoot` is the folder of the local page ("./www/" in the agent).
    AgentHttpServer(ControlInterface controlInterface, std::string webRoot,
                    HttpServerLimits limits = HttpServerLimits::fromSettings());
    ~AgentHttpServer();
    AgentHttpServer(const AgentHttpServer&) = delete;
    AgentHttpServer& operator=(const AgentHttpServer&) = delete;

    // Binds and listens on `host`:`port` (port 0: any free port); clients
    // can connect from here on and are served once listen() runs. Returns
    // the bound port, or -1 after logging the failure with its reason.
    int bind(const std::string& host, int port);

    // Serves the bound socket until stop(). Returns false (logged) when the
    // server cannot run (nothing bound, no worker tasks).
    bool listen();

    // Ends listen() and closes every connection.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevalt
