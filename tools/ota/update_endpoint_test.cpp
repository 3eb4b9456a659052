/*
 * Runs the real endpoint and updater against the simulated archive host and checks status, body,
 * headers and the files on disk. serve() starts the server on a thread and returns once it
 * answers, post() acts as the client, and TearDown() stops and joins.
 */
#include "tools/ota/update_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/test_support/wait_until.h"
#include "common/web_service.h"
#include "tools/ota/test_support/update_fixture.h"

namespace brevalt {
namespace {

class EndpointTest : public UpdateFixture {
  protected:
    // Serves `url`'s update on a free loopback port for the test's body.
    void serve(const std::string& url) {
        // The endpoint keeps a reference to the updater, so the updater is made first. It is also
        // declared first below and so destroyed last.
        updater_ = updater(url);
        endpoint_ = std::make_unique<UpdateEndpoint>(*updater_, webServiceOrigin());
        // Binding happens before the thread starts, so port_ is known here and the thread does not
        // write it.
        port_ = endpoint_->bind(0);
        ASSERT_GT(port_, 0);
        server_ = std::thread([this] { endpoint_->listen(); });
        // stop() may be called only once the server runs, so the wait also prepares for
        // TearDown().
        ASSERT_TRUE(waitUntil([this] { return endpoint_->running(); }));
    }
    void TearDown() override {
        // The order matters: stop() makes listen() return, which lets join() finish. Destroying a
        // thread that is still joinable would end the process.
        if (endpoint_) endpoint_->stop();
        if (server_.joinable()) server_.join();
    }

    httplib::Result post(const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        // The reply comes after the download and unpacking, so the client waits up to 30 seconds
        // for it.
        client.set_read_timeout(30, 0);
        return client.Post("/update", headers, "", "text/plain");
    }

    std::unique_ptr<Updater> updater_;
    std::unique_ptr<UpdateEndpoint> endpoint_;
    std::thread server_;
    int port_ = 0;
};

TEST_F(EndpointTest, SuccessAnswers200WithRowZero) {
    serve(publish(makeTarGz({fileEntry("BrevaltAgent", "new")})));
    // This is the origin of the address the fixture sets in BREVALT_WEB_SERVICE_URL.
    auto reply = post({{"Origin", "https://127.0.0.1:44301"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"errnum\":0,\"errmsg\":\"update ok!\",\"detail\":\"\"}\n");
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new");
    // Any method, and no Origin at all (not a page): served as well.
    httplib::Client client("127.0.0.1", port_);
    auto get = client.Get("/update");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
}

TEST_F(EndpointTest, FailureAnswers500WithTheFailingRow) {
    // A well-formed address whose archive was not published, so the host answers 404 and the
    // update fails at the download step.
    serve(WebServiceSim::httpsBase() + "/archive/" + md5Hex("none") + "-1.0.5.tgz");
    auto reply = post();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body,
              "{\"errnum\":1,\"errmsg\":\"download failed\",\"detail\":\"bad status: 404 Not "
              "Found\"}\n");
}

TEST_F(EndpointTest, AnotherOriginIsRefusedBeforeAnythingIsFetched) {
    serve(publish(makeTarGz({fileEntry("BrevaltAgent", "new")})));
    // In turn: a foreign host, the "null" that browsers send for an opaque origin, the right host
    // with the wrong scheme, and a host that merely begins with the right text.
    for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1:44301",
                               "https://127.0.0.1:44301.evil.example"}) {
        auto reply = post({{"Origin", origin}});
        ASSERT_TRUE(reply) << origin;
        EXPECT_EQ(reply->status, 403) << origin;
    }
    // The simulator counts archive requests, so zero shows that the refusal came before the
    // download and not after a failed one.
    EXPECT_EQ(sim_.command("count archive"), "0");
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), kOldAgent);
}

TEST_F(EndpointTest, ListensOnLoopbackOnly) {
    serve(publish(makeTarGz({fileEntry("BrevaltAgent", "new")})));
    // 127.0.0.2 is this machine as well, but not the address bound.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace
}  // namespace brevalt
