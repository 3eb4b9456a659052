// The agent's HTTP server against clients that misbehave: pipelined and
// smuggled requests, oversized heads, many ranges, trickling and hoarding
// clients. An AgentHttpServer on a loopback port of its own, with small
// bounds; clients connect from several loopback addresses.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <thread>

#include "agent/agent_map.h"
#include "agent/control_interface.h"
#include "agent/http_server.h"
#include "tests/e2e/agent/test_support.h"

namespace brevalt::test {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// SetUp prepares only the folder and the working directory; each test then calls startServer with
// the bounds it needs. Most requests go out as raw bytes, since an HTTP client library would not
// send malformed or unfinished ones, and replies are judged as raw text up to the end of the
// connection.
class HttpServerLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = std::make_unique<TempFolder>("agent_http_limits_test");
        fs::create_directories(folder() / "logs");
        fs::create_directories(folder() / "www");
        writeFile(folder() / "www" / "index.html", "<html>local page</html>");
        std::string player;
        // Counting numbers fill at least 640 kB with text that changes all along, so a piece
        // served from a wrong offset does not compare equal.
        for (int i = 0; player.size() < 640 * 1024; ++i) player += std::to_string(i) + ",";
        writeFile(folder() / "www" / "hls.min.js", player);
        installStandInRelay(folder());
        previousFolder_ = fs::current_path();
        fs::current_path(folder());
    }

    void TearDown() override {
        stopServer();
        // No test means to start a relay; one exists only if the hidden start request was carried
        // out.
        for (const auto& start : relayStarts(folder(), "SMUGGLED")) ::kill(start.pid, SIGKILL);
        fs::current_path(previousFolder_);
        resources_.reset();
    }

    // Call it once per test, or after stopServer: assigning to serving_ while it still holds a
    // running thread ends the process.
    void startServer(HttpServerLimits limits) {
        agents_ = std::make_shared<AgentMap>();
        server_ = std::make_unique<AgentHttpServer>(ControlInterface(agents_, serviceStart_),
                                                    "./www/", limits);
        port_ = server_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->listen(); });
    }

    void stopServer() {
        // Without a server there is no thread to join, so this returns at once for a test that
        // started none and on a second call.
        if (!server_) return;
        server_->stop();
        serving_.join();
        server_.reset();
    }

    // One whole exchange on a fresh connection.
    std::string exchange(const std::string& request, const std::string& source = "127.0.0.1") {
        // The reply is read until the connection closes, so the request should ask for that with
        // Connection: close or be one the server refuses and hangs up on.
        RawClient client(port_, source);
        EXPECT_TRUE(client.ok());
        client.send(request);
        return client.readUntilClosed();
    }

    // A normal request from `source` is answered.
    bool answered(const std::string& source = "127.0.0.1") {
        const std::string reply = exchange(
            "GET /agent?action=livesn&uid=u1&sn=SN1 HTTP/1.1\r\nHost: a\r\n"
            "Connection: close\r\n\r\n",
            source);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        return reply.rfind("HTTP/1.1 200", 0) == 0 &&
               reply.find("\"sn\":\"SN1\"") != std::string::npos;
    }

    const fs::path& folder() const { return resources_->path(); }

    StderrCapture log_;
    std::unique_ptr<TempFolder> resources_;
    fs::path previousFolder_;
    std::atomic<bool> serviceStart_{true};
    std::shared_ptr<AgentMap> agents_;
    std::unique_ptr<AgentHttpServer> server_;
    std::thread serving_;
    int port_ = -1;
};

TEST_F(HttpServerLimitsTest, PipelinedRequestsAreAnsweredInOrderAndBodiesNeverBecomeRequests) {
    startServer({});
    // A complete start request, sent below as the body of other requests. If the server misjudged
    // where a body ends, it would run this and leave a relay and a log line.
    const std::string smuggled =
        "GET /agent?action=start&uid=u1&sn=SMUGGLED HTTP/1.1\r\nHost: a\r\n\r\n";
    // Four requests in one write: a livesn, a POST with a length, a chunked POST and a closing
    // livesn. The chunk size 10 is hexadecimal, so it announces the 16 bytes cut from the hidden
    // request.
    const std::string reply = exchange(
        "GET /agent?action=livesn&uid=u1&sn=FIRST HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /agent?action=nothing HTTP/1.1\r\nHost: a\r\nContent-Length: " +
        std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
        "POST /agent?action=nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
        "10\r\n" + smuggled.substr(0, 16) + "\r\n0\r\n\r\n" +
        "GET /agent?action=livesn&uid=u1&sn=LAST HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(countOf(reply, "HTTP/1.1 200"), 4) << reply;
    const auto first = reply.find("\"sn\":\"FIRST\"");
    const auto last = reply.find("\"sn\":\"LAST\"");
    ASSERT_NE(first, std::string::npos) << reply;
    ASSERT_NE(last, std::string::npos) << reply;
    EXPECT_LT(first, last);
    EXPECT_EQ(reply.find("errmsg"), std::string::npos) << "no start was answered: " << reply;
    EXPECT_EQ(agents_->find("SMUGGLED"), nullptr);
    EXPECT_EQ(log_.text().find("sn:SMUGGLED"), std::string::npos);

    // A body beyond the bound is refused, and the connection closed.
    const std::string big =
        exchange("POST /agent HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n" + smuggled);
    // Only the hidden request follows the announced 100,000,000 bytes, so the refusal must come
    // from the header alone, without waiting for the rest.
    EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;
    EXPECT_EQ(agents_->find("SMUGGLED"), nullptr);
}

TEST_F(HttpServerLimitsTest, OversizedHeadsAre431AndCostNoMoreThanTheirBound) {
    startServer({});
    const std::string longLine =
        "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(100 * 1024 * 1024, 'x') + "\r\n\r\n";
    RawClient client(port_);
    client.send(longLine);  // may fail half-way once the server has answered
    const std::string reply = client.readUntilClosed();
    EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 200);

    std::string manyLines = "GET / HTTP/1.1\r\nHost: a\r\n";
    // These lines add up to only about 2 kB, so it is their number that is refused and not their
    // size.
    for (int i = 0; i < 200; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(exchange(manyLines + "\r\n").rfind("HTTP/1.1 431", 0), 0u);

    // 100 headers of 8 kB: far beyond the head's bound in bytes.
    std::string wide = "GET / HTTP/1.1\r\nHost: a\r\n";
    // Half as many lines as before, but 100 times 8192 bytes makes over 800 kB.
    for (int i = 0; i < 100; ++i)
        wide += "X-" + std::to_string(i) + ": " + std::string(8192, 'v') + "\r\n";
    EXPECT_EQ(exchange(wide + "\r\n").rfind("HTTP/1.1 431", 0), 0u);

    // A head within the bounds is served.
    std::string fine = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    for (int i = 0; i < 50; ++i) fine += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(exchange(fine + "\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerLimitsTest, OneRangeIsStreamedAndManyAreRefused) {
    startServer({});
    const std::string player = readFile(folder() / "www" / "hls.min.js");
    httplib::Client client("127.0.0.1", port_);
    auto part = client.Get("/hls.min.js", {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Both ends of a byte range are included, so 100-199 is 100 bytes from offset 100.
    EXPECT_EQ(part->body, player.substr(100, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"),
              "bytes 100-199/" + std::to_string(player.size()));

    // Each of the 2725 ranges asks for the whole file, about 1.8 GB in all if it were served. The
    // header value itself is only 8180 characters, so the request gets past the bounds on the head
    // and is refused for its ranges, with 416 and not 431.
    std::string many = "bytes=0-";
    for (int i = 1; i < 2725; ++i) many += ",0-";
    auto refused = client.Get("/hls.min.js", {{"Range", many}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 416);
    EXPECT_LT(refused->body.size(), 100u);

    auto whole = client.Get("/hls.min.js");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, player);
}

TEST_F(HttpServerLimitsTest, StaticFilesRefuseNulAndLinksOutOfTheRoot) {
    startServer({});
    writeFile(folder() / "uid", "secret uid");
    // The link has an ordinary name inside www, so looking for dots in the path would not reveal
    // it; the place it leads to has to be checked.
    fs::create_symlink(folder() / "uid", folder() / "www" / "uid.js");
    // C file functions stop at a NUL, so /index.html%00.js would open index.html although its name
    // seems to end in .js. The reply must therefore not hold the page either.
    for (const char* target : {"/index.html%00.js", "/uid.js", "/hls.min.js%00"}) {
        const std::string reply = exchange(std::string("GET ") + target +
                                           " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << target << reply;
        EXPECT_EQ(reply.find("secret"), std::string::npos) << target;
        EXPECT_EQ(reply.find("local page"), std::string::npos) << target;
    }
}

TEST_F(HttpServerLimitsTest, RequestsThatNeverCompleteLoseTheirConnectionAtTheDeadline) {
    HttpServerLimits limits;
    limits.requestDeadline = 600ms;
    startServer(limits);
    // Three ways of never finishing: a byte now and then, nothing at all, and a head cut off
    // inside a header name.
    RawClient trickler(port_);
    RawClient idle(port_);
    RawClient cut(port_);
    ASSERT_TRUE(cut.send("GET /agent?action=livesn HTTP/1.1\r\nHost"));
    const auto started = std::chrono::steady_clock::now();
    // One byte every 100 ms: never idle, never done.
    bool closed = false;
    // Forty rounds of 100 ms take about 4 s, longer than the 3 s allowed below, so a server that
    // never closes fails both checks.
    for (int i = 0; i < 40 && !closed; ++i) {
        // The close may show as a failed send or as the end of the stream, whichever comes first.
        closed = !trickler.send("X") || trickler.closedByPeer(100ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(idle.closedByPeer(3s));
    EXPECT_TRUE(cut.closedByPeer(3s));
    EXPECT_TRUE(answered());
}

TEST_F(HttpServerLimitsTest, ConnectionsBeyondTheBoundsGet503WhileOthersAreAnswered) {
    HttpServerLimits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerPeer = 4;
    limits.headGrace = 1h;  // no holder is old enough to make room
    startServer(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
        held.back()->send("GET /agent HTTP/1.1\r\n");  // and never more
    }
    // The peer's share is taken: its next connection is refused at once.
    ASSERT_TRUE(waitUntil([&] {
        return exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "127.0.0.2")
                   .rfind("HTTP/1.1 503", 0) == 0;
    }));
    EXPECT_TRUE(answered("127.0.0.1"));

    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(port_, "127.0.0.3"));
        held.back()->send("G");
    }
    // Every place is taken: everyone is refused, with an answer.
    ASSERT_TRUE(waitUntil([&] {
        return exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "127.0.0.1")
                   .rfind("HTTP/1.1 503", 0) == 0;
    }));
    // Places come back as their holders go.
    held.clear();
    EXPECT_TRUE(waitUntil([&] { return answered("127.0.0.1"); }));
    EXPECT_TRUE(answered("127.0.0.2"));
}

// A per-peer bound as large as the total (the descriptor limit lowered the
// total) still leaves half of the places to other peers.
TEST_F(HttpServerLimitsTest, OnePeerNeverTakesMoreThanHalfOfThePlaces) {
    HttpServerLimits limits;
    limits.maxConnections = 8;
    limits.maxConnectionsPerPeer = 8;
    limits.headGrace = 1h;
    startServer(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(port_, "127.0.0.2"));
        held.back()->send("GET /agent HTTP/1.1\r\n");
    }
    ASSERT_TRUE(waitUntil([&] {
        return exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "127.0.0.2")
                   .rfind("HTTP/1.1 503", 0) == 0;
    }));
    EXPECT_TRUE(answered("127.0.0.1"));
}

// Every place is held by clients still sending their heads: a new client
// takes the place of the one that has sent longest, long before the request
// deadline would free it.
TEST_F(HttpServerLimitsTest, WhenEveryPlaceIsTakenTheSlowestHeadMakesRoom) {
    HttpServerLimits limits;
    limits.maxConnections = 4;
    limits.requestDeadline = 1h;
    limits.headGrace = 100ms;
    startServer(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
        held.push_back(std::make_unique<RawClient>(port_, source));
        held.back()->send("GET /agent HTTP/1.1\r\n");
    }
    EXPECT_TRUE(waitUntil([&] { return answered("127.0.0.1"); }, 10s));
    // One holder made room; the rest still hold their places.
    int closed = 0;
    for (auto& holder : held) closed += holder->closedByPeer(200ms) ? 1 : 0;
    EXPECT_EQ(closed, 1);
}

TEST_F(HttpServerLimitsTest, TheListenBacklogIsTheMediaServers) {
    startServer({});
    // For a listening socket ss shows the backlog as Send-Q.
    const std::string listening = runShell("ss -ltnH 'sport = :" + std::to_string(port_) + "'");
    std::istringstream fields(listening);
    std::string state, receiveQueue, sendQueue;
    // The columns are state, Recv-Q and Send-Q, and -H leaves out the heading, so the third word
    // is the backlog. The kernel caps it at net.core.somaxconn: on a host where that is 128, this
    // would read 128.
    fields >> state >> receiveQueue >> sendQueue;
    EXPECT_EQ(sendQueue, "511") << listening;
}

}  // namespace
}  // namespace brevalt::test
