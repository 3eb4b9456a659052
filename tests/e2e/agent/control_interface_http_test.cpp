// The control interface over real HTTP: an AgentHttpServer on a loopback
// port of its own, relays played by the stand-in relay program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_map.h"
#include "agent/control_interface.h"
#include "agent/http_server.h"
#include "tests/e2e/agent/test_support.h"

namespace brevalt::test {
namespace {

using namespace std::chrono_literals;

class ControlInterfaceHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = std::make_unique<TempFolder>("agent_http_test");
        const fs::path& folder = resources_->path();
        fs::create_directories(folder / "logs");
        fs::create_directories(folder / "www");
        writeFile(folder / "www" / "index.html", "<html>local page</html>");
        installStandInRelay(folder);
        // The working directory belongs to the whole process, so the old one is kept for TearDown.
        // The change must come before the server is used, as its root "./www/" is relative.
        previousFolder_ = fs::current_path();
        fs::current_path(folder);

        agents_ = std::make_shared<AgentMap>();
        server_ =
            std::make_unique<AgentHttpServer>(ControlInterface(agents_, serviceStart_), "./www/");
        // Port 0 lets the system pick a free port, and bind returns the number picked, or -1 when
        // it fails.
        port_ = server_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->listen(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(20, 0);
        client_->set_url_encode(false);  // queries go out exactly as written
    }

    void TearDown() override {
        client_.reset();
        // stop() makes listen() return, so it must come before join(), which would otherwise wait
        // without end. Destroying the server afterwards gives up its hold on agents_, which the
        // use_count wait below depends on.
        server_->stop();
        serving_.join();
        server_.reset();
        // A record file is named after its camera, so SN1.starts has the stem SN1 that relayStarts
        // takes. With the error code passed in, a test that started no relay and so has no
        // stand_in folder gets an empty loop and not an exception.
        for (const auto& entry :
             fs::directory_iterator(resources_->path() / "stand_in", ignoredError_)) {
            if (entry.path().extension() != ".starts") continue;
            for (const auto& start : relayStarts(resources_->path(), entry.path().stem())) {
                ::kill(start.pid, SIGKILL);
            }
        }
        // The relays' finish callbacks run once they are reaped.
        waitUntil([&] { return agents_.use_count() == 1; }, 10s);
        // Leave the temporary folder before its owner goes, or the process could be left in a
        // directory that no longer exists.
        fs::current_path(previousFolder_);
        resources_.reset();
    }

    httplib::Result get(const std::string& target) { return client_->Get(target.c_str()); }

    const fs::path& resources() const { return resources_->path(); }

    // The reply is read without a check, so it must hold a response. With present false each
    // header must be missing altogether; a different value would fail too.
    static void expectCrossOriginHeaders(const httplib::Result& reply, bool present) {
        const std::pair<const char*, const char*> headers[] = {
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", "GET, OPTIONS"},
            {"Access-Control-Allow-Headers", "X-Requested-With, Content-Type, Accept"},
            {"Access-Control-Allow-Private-Network", "true"},
        };
        for (const auto& [name, value] : headers) {
            if (present) {
                EXPECT_EQ(reply->get_header_value(name), value) << name;
            } else {
                EXPECT_FALSE(reply->has_header(name)) << name;
            }
        }
    }

    // The ASSERT ends only this helper and not the test that called it. The body must be the text
    // and one newline, so "invalid sn" is expected as "invalid sn\n".
    static void expectPlainError(const httplib::Result& reply, int status,
                                 const std::string& text) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->body, text + "\n");
        EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
    }

    // Starts a relay for `sn` and returns its start record.
    RelayStart startRelay(const std::string& uid, const std::string& sn) {
        // Counted before the request, so that a restart of the same camera waits for a new record:
        // with one record there already, the wait below ends at two.
        const size_t before = relayStarts(resources(), sn).size();
        auto reply = get("/agent?action=start&uid=" + uid + "&sn=" + sn);
        // The ASSERT macros need a function returning void, so this one uses EXPECT and returns by
        // hand.
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, R"({"errmsg":"ok"})");
        EXPECT_TRUE(waitUntil([&] { return relayStarts(resources(), sn).size() > before; }));
        const auto starts = relayStarts(resources(), sn);
        // The newest record comes last. If the wait timed out, this is an earlier relay's record
        // or an empty one, and the failed EXPECT above has already marked the test.
        return starts.empty() ? RelayStart{} : starts.back();
    }

    // Starts a relay for a camera of its own and waits until it runs: a
    // relay started by mistake before it would have written its start too.
    void startMarkerRelay() { startRelay("marker", "MARKER1"); }
    // The cameras whose relays have written a start.
    std::vector<std::string> startedCameras() {
        std::vector<std::string> cameras;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(resources() / "stand_in", error)) {
            if (entry.path().extension() == ".starts") cameras.push_back(entry.path().stem());
        }
        // A directory is listed in no particular order; sorting lets callers compare the result
        // with a fixed list.
        std::sort(cameras.begin(), cameras.end());
        return cameras;
    }

    // Each call also sends a keep-alive to the camera's relay if one is recorded, so tests that
    // count keep-alives must count their calls of this. The ordered JSON type keeps the members as
    // the reply had them, and parsing with exceptions off turns a malformed body into a discarded
    // value.
    nlohmann::ordered_json liveSn(const std::string& uid, const std::string& sn) {
        auto reply = get("/agent?action=livesn&uid=" + uid + "&sn=" + sn);
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        return nlohmann::ordered_json::parse(reply->body, nullptr, false);
    }

    // Declared first, so the capture begins before any other member exists and ends after all of
    // them are gone.
    StderrCapture log_;
    std::unique_ptr<TempFolder> resources_;
    fs::path previousFolder_;
    std::error_code ignoredError_;
    // The server works with this very flag and not a copy, so a test can stop and resume the
    // service between requests. It is atomic because the test and the server use it from different
    // threads.
    std::atomic<bool> serviceStart_{true};
    std::shared_ptr<AgentMap> agents_;
    std::unique_ptr<AgentHttpServer> server_;
    std::thread serving_;
    int port_ = -1;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(ControlInterfaceHttpTest, StartRunsTheRelayAndRecordsTheUid) {
    auto reply = get("/agent?action=start&uid=u1&sn=SN1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"errmsg":"ok"})");
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    expectCrossOriginHeaders(reply, true);

    // The reply may arrive before the relay has written its record, hence the polling.
    ASSERT_TRUE(waitUntil([&] { return relayStarts(resources(), "SN1").size() == 1; }));
    const RelayStart relay = relayStarts(resources(), "SN1").front();
    EXPECT_EQ(relay.uid, "u1");
    EXPECT_TRUE(relay.keepAliveBlockedAtStart) << "relays start with SIGUSR1 blocked";
    EXPECT_EQ(readFile(resources() / "stand_in" / (std::to_string(relay.pid) + ".fds")), "")
        << "the relay inherits no descriptor of the agent";

    EXPECT_EQ(readFile(resources() / "uid"), "u1");
    struct stat uidFile = {};
    ASSERT_EQ(::stat((resources() / "uid").c_str(), &uidFile), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(uidFile.st_mode & 0777, 0660u);
    EXPECT_NE(log_.text().find("/agent?action=start&uid=u1&sn=SN1"), std::string::npos);
    EXPECT_NE(log_.text().find("uid:u1,sn:SN1,action:start"), std::string::npos);
    // The two blanks are meant: the old uid, still empty, stands between them.
    EXPECT_NE(log_.text().find("change uid  -> u1"), std::string::npos);

    // The same uid again: no log line, no write.
    writeFile(resources() / "uid", "u1");
    // The content would be u1 with or without another write, so only the modification time can
    // tell the two apart.
    const auto before = fs::last_write_time(resources() / "uid");
    startRelay("u1", "SN2");
    EXPECT_EQ(fs::last_write_time(resources() / "uid"), before);
    // The first change was logged with an empty old uid, so it does not match this text; only a
    // change away from u1 would.
    EXPECT_EQ(log_.text().find("change uid u1"), std::string::npos);

    startRelay("u2", "SN3");
    EXPECT_EQ(readFile(resources() / "uid"), "u2");
    EXPECT_NE(log_.text().find("change uid u1 -> u2"), std::string::npos);
}

TEST_F(ControlInterfaceHttpTest, SecondStartKillsTheFirstRelayAndTheMapKeepsTheSecond) {
    const RelayStart first = startRelay("u1", "SN1");
    const RelayStart second = startRelay("u1", "SN1");
    ASSERT_NE(first.pid, second.pid);

    // The first relay's end is processed (and its finish callback has run)
    // before the runner logs how it ended.
    ASSERT_TRUE(waitUntil([&] { return log_.text().find("signal: killed") != std::string::npos; }));
    EXPECT_FALSE(processAlive(first.pid));
    EXPECT_TRUE(processAlive(second.pid));
    EXPECT_NE(log_.text().find("SN1 is running, restart it"), std::string::npos);

    // The keep-alive goes to the relay the map holds, so this shows which one that is. The second
    // relay's count is awaited first; by then the signal has been delivered, and a zero for the
    // first relay means something.
    liveSn("u1", "SN1");
    EXPECT_TRUE(waitUntil([&] { return keepAliveCount(resources(), second.pid) == 1; }));
    EXPECT_EQ(keepAliveCount(resources(), first.pid), 0);
}

TEST_F(ControlInterfaceHttpTest, LiveSnSignalsTheRelayAndAnswersModeHourAndAge) {
    const RelayStart relay = startRelay("u1", "SN1");
    // The age counts whole seconds of the steady clock, which the agent
    // reads directly: one must pass.
    std::this_thread::sleep_for(1100ms);

    const auto alive = liveSn("u1", "SN1");
    ASSERT_TRUE(alive.is_object());
    std::vector<std::string> members;
    for (const auto& member : alive.items()) members.push_back(member.key());
    // The order of the members is checked as well as their names.
    EXPECT_EQ(members, (std::vector<std::string>{"uid", "sn", "mode", "hour", "start"}));
    for (const auto& member : alive.items()) EXPECT_TRUE(member.value().is_string());
    EXPECT_EQ(alive["uid"], "u1");
    EXPECT_EQ(alive["sn"], "SN1");
    EXPECT_EQ(alive["mode"], "p2p");
    const long long hour = std::stoll(alive["hour"].get<std::string>());
    const long long nowHour = std::time(nullptr) / 3600;
    // The hour is Unix time divided by 3600, and it may turn between the answer and this check:
    // answered at second 7199 it is 1, while the test reads 2 at second 7200.
    EXPECT_TRUE(hour == nowHour || hour + 1 == nowHour) << hour;
    const long long age = std::stoll(alive["start"].get<std::string>());
    EXPECT_GE(age, 1);
    EXPECT_LT(age, 60);

    EXPECT_TRUE(waitUntil([&] { return keepAliveCount(resources(), relay.pid) == 1; }));
    // Sent only after the first signal was counted. Ordinary signals of one kind do not queue, so
    // two in quick succession could be counted as one.
    liveSn("u1", "SN1");
    EXPECT_TRUE(waitUntil([&] { return keepAliveCount(resources(), relay.pid) == 2; }));
}

TEST_F(ControlInterfaceHttpTest, LiveSnWithoutARecordAnswersStartZeroAndTheModeFile) {
    auto alive = liveSn("u9", "SN9");
    // The hour depends on the clock, so it is taken from the reply itself; all other text, the
    // order of members included, is fixed.
    EXPECT_EQ(alive.dump(), R"({"uid":"u9","sn":"SN9","mode":"","hour":")" +
                                alive["hour"].get<std::string>() + R"(","start":"0"})");

    // The mode is read from the file named after the camera under logs, even with no relay
    // recorded. The file does not count as a record, so start stays 0.
    writeFile(resources() / "logs" / "SN9", R"({"uid":"u9","sn":"SN9","mode":"relay"})");
    alive = liveSn("u9", "SN9");
    EXPECT_EQ(alive["mode"], "relay");
    EXPECT_EQ(alive["start"], "0");
}

TEST_F(ControlInterfaceHttpTest, RelayThatEndsLeavesTheMap) {
    const RelayStart relay = startRelay("u1", "SN1");
    ::kill(relay.pid, SIGTERM);
    // The name of the signal is accepted in either spelling, as its capital letter depends on the
    // system's text.
    ASSERT_TRUE(waitUntil([&] {
        return log_.text().find("signal: terminated") != std::string::npos ||
               log_.text().find("signal: Terminated") != std::string::npos;
    }));
    // The end is logged only after the relay's end was handled.
    EXPECT_EQ(liveSn("u1", "SN1")["start"], "0");
    EXPECT_EQ(agents_->find("SN1"), nullptr);
}

TEST_F(ControlInterfaceHttpTest, StoppedServiceAnswers400ServiceStopWithoutCrossOriginHeaders) {
    serviceStart_ = false;
    // An unknown action and a missing one are refused just like a start, so the stopped service is
    // noticed before the action is looked at.
    for (const char* target : {"/agent?action=start&uid=u1&sn=SN1", "/agent?action=livesn&sn=SN1",
                               "/agent?action=nothing", "/agent"}) {
        auto reply = get(target);
        expectPlainError(reply, 400, "service stop");
        expectCrossOriginHeaders(reply, false);
    }
    auto preflight = client_->Options("/agent?action=start&uid=u1&sn=SN1");
    expectPlainError(preflight, 400, "service stop");
    expectCrossOriginHeaders(preflight, false);

    EXPECT_FALSE(fs::exists(resources() / "uid"));

    // The marker relay can start only once the service runs again. The flag takes effect on the
    // next request, without a new server.
    serviceStart_ = true;
    startMarkerRelay();
    EXPECT_TRUE(relayStarts(resources(), "SN1").empty());
    EXPECT_EQ(liveSn("u1", "SN1")["start"], "0");
}

TEST_F(ControlInterfaceHttpTest, OtherActionsAndPreflightAnswerAnEmpty200AndActOnNothing) {
    // The last target shows that actions are matched by case: START is not start, and gets the
    // empty answer of an unknown action.
    const std::string targets[] = {"/agent?action=stop&uid=u1&sn=SN1", "/agent?uid=u1&sn=SN1",
                                   "/agent", "/agent?action=START&uid=u1&sn=SN1"};
    for (const auto& target : targets) {
        auto reply = get(target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << target;
        EXPECT_EQ(reply->body, "") << target;
        expectCrossOriginHeaders(reply, true);
    }
    auto posted = client_->Post("/agent?action=nothing", "", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);

    // A browser's preflight carries the query of the start it announces.
    auto preflight = client_->Options("/agent?action=start&uid=u1&sn=SN1");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->body, "");
    expectCrossOriginHeaders(preflight, true);

    startMarkerRelay();
    EXPECT_TRUE(relayStarts(resources(), "SN1").empty());
    EXPECT_EQ(agents_->find("SN1"), nullptr);
}

TEST_F(ControlInterfaceHttpTest, UnsafeIdentitiesAnswer400AndStartNothing) {
    struct Case {
        std::string query;
        std::string text;
    };
    // The sn also names a file under logs, so ../uid would lead to a file elsewhere. Escapes are
    // judged after decoding: SN%2F1 holds a slash, SN%001 a NUL between SN and 1, and u%C2%85 the
    // control character U+0085. The 32 and 16 character values are one longer than the longest
    // accepted ones, 31 for sn and 15 for uid.
    const Case cases[] = {
        {"uid=u1&sn=", "invalid sn"},
        {"uid=u1", "invalid sn"},
        {"uid=u1&sn=.", "invalid sn"},
        {"uid=u1&sn=..", "invalid sn"},
        {"uid=u1&sn=../uid", "invalid sn"},
        {"uid=u1&sn=..%2Fuid", "invalid sn"},
        {"uid=u1&sn=a/b", "invalid sn"},
        {"uid=u1&sn=" + std::string(32, 's'), "invalid sn"},
        {"uid=u1&sn=SN+1", "invalid sn"},
        {"uid=u1&sn=SN%2F1", "invalid sn"},
        {"uid=u1&sn=SN%201", "invalid sn"},
        {"uid=u1&sn=SN%001", "invalid sn"},
        {"uid=u1&sn=SN%0A1", "invalid sn"},
        {"uid=" + std::string(16, 'u') + "&sn=SN1", "invalid uid"},
        {"uid=u+1&sn=SN1", "invalid uid"},
        {"uid=u%09x&sn=SN1", "invalid uid"},
        {"uid=u%00x&sn=SN1", "invalid uid"},
        {"uid=u1&sn=agent.log", "invalid sn"},
        {"uid=u1&sn=agent.log.202612260000", "invalid sn"},
        {"uid=u1&sn=brrtmpsrv.pid", "invalid sn"},
        {"uid=u1&sn=SN%FF", "invalid sn"},
        {"uid=u%C2%85&sn=SN1", "invalid uid"},
    };
    for (const char* action : {"start", "livesn"}) {
        for (const auto& c : cases) {
            auto reply = get(std::string("/agent?action=") + action + "&" + c.query);
            expectPlainError(reply, 400, c.text);
            // Unlike the 400 of a stopped service, this one carries the cross-origin headers.
            expectCrossOriginHeaders(reply, true);
        }
    }
    // An empty or missing uid is checked for start only; the loop above gives both actions the
    // same queries.
    expectPlainError(get("/agent?action=start&uid=&sn=SN1"), 400, "invalid uid");
    expectPlainError(get("/agent?action=start&sn=SN1"), 400, "invalid uid");
    EXPECT_FALSE(fs::exists(resources() / "uid"));
    startMarkerRelay();
    // Comparing the whole list also catches a relay started under a mangled name, which a search
    // for one camera would miss.
    EXPECT_EQ(startedCameras(), std::vector<std::string>{"MARKER1"});

    // The longest accepted identifiers still start a relay.
    const RelayStart relay = startRelay(std::string(15, 'u'), std::string(31, 's'));
    EXPECT_EQ(relay.uid, std::string(15, 'u'));
}

TEST_F(ControlInterfaceHttpTest, MissingRelayProgramAnswers500AndRecordsNothing) {
    fs::remove(resources() / "brtpservice");
    auto reply = get("/agent?action=start&uid=u1&sn=SN1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(reply->body.empty());
    EXPECT_EQ(agents_->find("SN1"), nullptr);
    // The uid is written only for a start that succeeded, so a failed one leaves no file.
    EXPECT_FALSE(fs::exists(resources() / "uid"));
    EXPECT_EQ(liveSn("u1", "SN1")["start"], "0");
}

TEST_F(ControlInterfaceHttpTest, StaticFilesComeFromWwwButNeverShadowTheAgentPath) {
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<html>local page</html>");
    auto missing = get("/nothing.html");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // If files were looked up first, this one would answer for /agent and the reply would not be
    // JSON.
    writeFile(resources() / "www" / "agent", "a file named agent");
    EXPECT_EQ(liveSn("u1", "SN1")["sn"], "SN1");
}

TEST_F(ControlInterfaceHttpTest, StaticFilesNeverReachOutsideWww) {
    // This file lies directly above www, where /../uid would lead if the dots were followed.
    writeFile(resources() / "uid", "secret uid");
    writeFile(resources() / "logs" / "SN1", "secret mode");
    for (const char* target : {"/../uid", "/%2e%2e/uid", "/..%2fuid", "/%2e%2e%2fuid", "/.%2e/uid",
                               "/www/../uid", "/./../uid", "/..\\uid", "/../logs/SN1",
                               "/%2E%2E/%2E%2E/etc/passwd", "//etc/passwd", "/%2fetc%2fpasswd"}) {
        auto reply = get(target);
        ASSERT_TRUE(reply) << target;
        // Which refusal is given is left open; it has to be an answer, though, as a dropped
        // connection fails the ASSERT above.
        EXPECT_NE(reply->status, 200) << target;
        EXPECT_EQ(reply->body.find("secret"), std::string::npos) << target;
        EXPECT_EQ(reply->body.find("root:"), std::string::npos) << target;
    }
}

TEST_F(ControlInterfaceHttpTest, ASecondServerCannotShareThePort) {
    AgentHttpServer second(ControlInterface(agents_, serviceStart_), "./www/");
    // Linux lets two sockets share a port when both set SO_REUSEPORT, and then spreads connections
    // over them. The second bind has to fail instead, and the first server must go on answering.
    EXPECT_EQ(second.bind("127.0.0.1", port_), -1);
    EXPECT_NE(log_.text().find("Address already in use"), std::string::npos);
    EXPECT_EQ(liveSn("u1", "SN1")["sn"], "SN1");
}

TEST_F(ControlInterfaceHttpTest, ConcurrentStartsOfOneCameraLeaveOneRecordedRelay) {
    std::vector<std::thread> pages;
    for (int i = 0; i < 6; ++i) {
        pages.emplace_back([this] {
            httplib::Client client("127.0.0.1", port_);
            client.set_read_timeout(20, 0);
            auto reply = client.Get("/agent?action=start&uid=u1&sn=SN1");
            EXPECT_TRUE(reply && reply->status == 200);
        });
    }
    for (auto& page : pages) page.join();
    // Read after all six requests were answered, so no further start can replace the record.
    const ChildHandle recorded = agents_->find("SN1");
    ASSERT_NE(recorded, nullptr);
    const pid_t survivor = recorded->pid();
    // A relay killed by the next start may die before it writes anything.
    ASSERT_TRUE(waitUntil([&] {
        int alive = 0;
        bool survivorSeen = false;
        for (const auto& start : relayStarts(resources(), "SN1")) {
            if (processAlive(start.pid)) ++alive;
            survivorSeen = survivorSeen || start.pid == survivor;
        }
        // The survivor must have written its own record, or the single live relay could be an
        // older one about to die. With four records, for example, three must belong to dead
        // processes and the fourth to the recorded pid.
        return survivorSeen && alive == 1 && processAlive(survivor);
    }));
    liveSn("u1", "SN1");
    EXPECT_TRUE(waitUntil([&] { return keepAliveCount(resources(), survivor) == 1; }));
}

}  // namespace
}  // namespace brevalt::test
