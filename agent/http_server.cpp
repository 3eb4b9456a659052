#include "agent/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/query_string.h"
#include "common/log.h"

namespace brevalt {
namespace {

constexpr const char* kAgentPath = "/agent";

// Runs every connection on a thread of its own, so a page that keeps
// connections open never starves other clients of workers.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> serveConnection) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        std::thread([this, serve = std::move(serveConnection)] {
            serve();
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            finished_.notify_all();
        }).detach();
    }

    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;
};

AgentRequest toAgentRequest(const httplib::Request& request) {
    return AgentRequest{request.method, request.target, queryValue(request.target, "uid"),
                        queryValue(request.target, "sn"), queryValue(request.target, "action")};
}

void writeReply(const AgentReply& reply, httplib::Response& response) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (!reply.contentType.empty()) response.set_content(reply.body, reply.contentType);
}

}  // namespace

AgentHttpServer::AgentHttpServer(ControlInterface controlInterface, std::string webRoot)
    : controlInterface_(std::move(controlInterface)),
      webRoot_(std::move(webRoot)),
      server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new ThreadPerConnection; };
    // A page polls on one connection; let it keep that connection.
    server_->set_keep_alive_max_count(1000000);
    // Headers and body go out in separate writes; do not let them wait for
    // an acknowledgement.
    server_->set_tcp_nodelay(true);
    // The library's default is SO_REUSEPORT, under which a second program
    // could bind the same port and take a share of the page's requests. Only
    // SO_REUSEADDR: a restarted agent binds again at once, a taken port fails.
    server_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The file server answers before any route, so /agent is taken here,
    // ahead of it, whatever ./www/ holds.
    server_->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (request.path != kAgentPath) return httplib::Server::HandlerResponse::Unhandled;
            writeReply(controlInterface_.handle(toAgentRequest(request)), response);
            return httplib::Server::HandlerResponse::Handled;
        });
    if (!server_->set_mount_point("/", webRoot_)) {
        Errorln("serve static files: no folder", webRoot_);
    }
}

AgentHttpServer::~AgentHttpServer() = default;

int AgentHttpServer::bind(const std::string& host, int port) {
    address_ = host + ":" + std::to_string(port);
    errno = 0;
    if (port == 0) {
        const int bound = server_->bind_to_any_port(host);
        if (bound > 0) return bound;
    } else if (server_->bind_to_port(host, port)) {
        return port;
    }
    Errorln("listen tcp", address_ + ":", std::strerror(errno));
    return -1;
}

bool AgentHttpServer::listen() {
    if (server_->listen_after_bind()) return true;
    Errorln("http server on", address_, "stopped");
    return false;
}

void AgentHttpServer::stop() {
    server_->stop();
}

}  // namespace brevalt
