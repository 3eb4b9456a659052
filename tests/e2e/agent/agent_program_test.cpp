// BrevaltAgent as a program: started from a copy of the bundle, driven over
// HTTP, by headless Chromium and by ffmpeg publishing to its media server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/agent/test_support.h"

namespace brevalt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAgentPort = 8080;
constexpr int kMediaHttpPort = 8081;

size_t countOccurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class AgentProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = std::make_unique<TempFolder>("agent_program_test");
        installBundle(BREVALT_BUNDLE_DIR, folder());
    }

    void TearDown() override {
        agent_.reset();
        runShell("killall -q -9 brrtmpsrv brtpservice ffmpeg python3 2>/dev/null");
        resources_.reset();
    }

    const fs::path& folder() const { return resources_->path(); }
    std::string agentLog() const { return readFile(folder() / "agent.stderr"); }

    // Starts the agent from its folder, with no resources setting and
    // another working directory, and waits until it serves /agent.
    // `prefix` comes before the program (setpriv, prlimit); `environment`
    // adds to the agent's; `output` takes its standard output and error.
    void startAgent(const std::vector<std::string>& prefix = {},
                    const std::vector<std::string>& environment = {}, const fs::path& output = {}) {
        agent_ = startAgentProgram(folder(), environment, prefix, output);
        httplib::Client client("127.0.0.1", kAgentPort);
        ASSERT_TRUE(waitUntil([&] {
            auto reply = client.Get("/agent");
            return reply && reply->status == 200;
        })) << agentLog();
    }

    std::string browse(const std::string& url, const std::string& waitJs,
                       const std::string& resultJs, const std::string& screenshot = "") {
        std::string command = "timeout 120 python3 " BREVALT_CDP_DRIVER " --timeout 60 --url '" +
                              url + "' --wait-js '" + waitJs + "' --result-js '" + resultJs + "'";
        if (!screenshot.empty()) command += " --screenshot '" + screenshot + "'";
        int status = -1;
        const std::string output = runShell(command, &status);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    // ffmpeg publishing a generated H.264 clip, with AAC audio when asked,
    // to the media server as live/<sn>, in real time, after `delaySeconds`.
    ChildProgram publish(const std::string& sn, bool withAudio, int delaySeconds = 0) {
        std::vector<std::string> argv = {"sh",
                                         "-c",
                                         "sleep " + std::to_string(delaySeconds) + "; exec \"$@\"",
                                         "publish",
                                         "ffmpeg",
                                         "-nostdin",
                                         "-loglevel",
                                         "error",
                                         "-re",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=640x360:rate=25"};
        if (withAudio) {
            argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
        }
        argv.insert(argv.end(), {"-t", "120", "-c:v", "libx264", "-preset", "veryfast", "-tune",
                                 "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"});
        if (withAudio) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
        argv.insert(argv.end(), {"-f", "flv", "rtmp://127.0.0.1:1935/live/" + sn});
        return ChildProgram(argv, folder(), {}, folder() / ("ffmpeg-" + sn + ".log"));
    }

    // Waits until the media server hands out the playlist of `sn`.
    bool playlistServed(const std::string& sn) {
        httplib::Client media("127.0.0.1", kMediaHttpPort);
        return waitUntil(
            [&] {
                auto playlist = media.Get("/hls/" + sn + ".m3u8");
                return playlist && playlist->status == 200 &&
                       playlist->get_header_value("Access-Control-Allow-Origin") == "*";
            },
            30s);
    }

    std::unique_ptr<TempFolder> resources_;
    std::unique_ptr<ChildProgram> agent_;
};

TEST_F(AgentProgramTest, StartsInItsOwnFolderWithTheVersionLineFirst) {
    const std::string binary = readFile(folder() / "BrevaltAgent");
    EXPECT_EQ(countOccurrences(binary, "gitver:\""), 1u);
    EXPECT_EQ(countOccurrences(binary, "gitver:\"1.0.4\""), 1u);

    startAgent();
    const std::string log = agentLog();
    const std::string firstLine = log.substr(0, log.find('\n'));
    EXPECT_TRUE(std::regex_search(
        firstLine,
        std::regex(
            R"re(gitver:\\?"1\.0\.4\\?"[^=" ]+=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})re")))
        << firstLine;
    EXPECT_NE(log.find("./brrtmpsrv -p ./ -c ./nginx.conf"), std::string::npos);

    // It found its resources folder: its log, the page and the media server.
    ASSERT_TRUE(fs::exists(folder() / "logs" / "agent.log"));
    EXPECT_EQ(readFile(folder() / "logs" / "agent.log").find("gitver"), std::string::npos);
    httplib::Client page("127.0.0.1", kAgentPort);
    auto index = page.Get("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("hls.min.js"), std::string::npos);
    auto player = page.Get("/hls.min.js");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->status, 200);
    httplib::Client media("127.0.0.1", kMediaHttpPort);
    // The playlist the page asks for before the first fragment: a browser
    // reads the 404 only with the cross-origin header.
    int status = 0;
    std::string allowed;
    EXPECT_TRUE(waitUntil([&] {
        auto missing = media.Get("/hls/none.m3u8");
        if (!missing) return false;
        status = missing->status;
        allowed = missing->get_header_value("Access-Control-Allow-Origin");
        return true;
    }));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(allowed, "*");
}

// A resources folder it cannot enter is reported, and the agent goes on in
// the folder it was started in.
TEST_F(AgentProgramTest, AFolderItCannotEnterIsLogged) {
    const fs::path notAFolder = folder() / "plain-file";
    writeFile(notAFolder, "");
    ChildProgram agent({(folder() / "BrevaltAgent").string()}, "/",
                       {"BREVALT_RESOURCES=" + notAFolder.string(), "HOME=" + folder().string()},
                       folder() / "agent.stderr");
    EXPECT_TRUE(waitUntil([&] {
        return agentLog().find("chdir " + notAFolder.string() + ": Not a directory") !=
               std::string::npos;
    })) << agentLog();
    agent.stop(SIGTERM, 20s);
}

TEST_F(AgentProgramTest, TerminationEndsTheMediaServerAndLeavesRelaysRunning) {
    // The relay writes on its standard error, to the agent, every second.
    startAgent({}, {"STAND_IN_CHATTER=1"});
    httplib::Client client("127.0.0.1", kAgentPort);
    auto started = client.Get("/agent?action=start&uid=u1&sn=SN1");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200);
    ASSERT_TRUE(waitUntil([&] { return relayStarts(folder(), "SN1").size() == 1; }));
    const pid_t relay = relayStarts(folder(), "SN1").front().pid;
    const std::string fds = readFile(folder() / "stand_in" / (std::to_string(relay) + ".fds"));
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << "the relay holds no socket: " << fds;

    ::kill(agent_->pid(), SIGTERM);
    const int status = agent_->wait(30s);
    EXPECT_EQ(status, 0) << agentLog();

    const std::string log = agentLog();
    const size_t onExit = log.find("onExit");
    ASSERT_NE(onExit, std::string::npos) << log;
    const size_t killall = log.find("killall brrtmpsrv", onExit);
    ASSERT_NE(killall, std::string::npos) << log;
    EXPECT_NE(log.find("success! cmd:killall brrtmpsrv", killall), std::string::npos) << log;
    // killall has signalled the media server; its processes end shortly.
    EXPECT_TRUE(waitUntil(
        [] {
            std::istringstream pids(runShell("pgrep -x brrtmpsrv"));
            pid_t pid;
            while (pids >> pid) {
                if (processAlive(pid)) return false;
            }
            return true;
        },
        10s));
    httplib::Client gone("127.0.0.1", kAgentPort);
    EXPECT_FALSE(gone.Get("/agent"));
    // It goes on writing into pipes that nobody reads any more, and runs in
    // a session of its own, out of reach of the agent's terminal.
    const std::filesystem::path chatter =
        folder() / "stand_in" / (std::to_string(relay) + ".chatter");
    auto linesWritten = [&] { return std::atoi(readFile(chatter).c_str()); };
    const int writtenAtTheEnd = linesWritten();
    EXPECT_TRUE(waitUntil([&] { return linesWritten() >= writtenAtTheEnd + 10; }, 10s));
    EXPECT_TRUE(processAlive(relay));
    std::istringstream session(
        readFile(folder() / "stand_in" / (std::to_string(relay) + ".session")));
    pid_t sid = 0, group = 0;
    session >> sid >> group;
    EXPECT_EQ(sid, relay);
    EXPECT_EQ(group, relay);
}

// A second agent finds the port taken: it ends at once, before it starts a
// media server or could stop the first agent's one on its way out.
TEST_F(AgentProgramTest, SecondAgentOnATakenPortEndsAtOnceAndTouchesNothing) {
    startAgent();
    std::string servers;
    ASSERT_TRUE(waitUntil([&] {
        servers = runShell("pgrep -x brrtmpsrv | sort");
        return !servers.empty();
    }));

    ChildProgram second({(folder() / "BrevaltAgent").string()}, "/",
                        {"BREVALT_RESOURCES=", "HOME=" + folder().string()},
                        folder() / "second.stderr");
    const int status = second.wait(10s);
    const std::string log = readFile(folder() / "second.stderr");
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("port 8080 is taken"), std::string::npos) << log;
    EXPECT_EQ(log.find("brrtmpsrv"), std::string::npos) << log;
    EXPECT_EQ(log.find("killall"), std::string::npos) << log;

    EXPECT_EQ(runShell("pgrep -x brrtmpsrv | sort"), servers);
    httplib::Client client("127.0.0.1", kAgentPort);
    auto reply = client.Get("/agent?action=livesn&uid=u1&sn=SN1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(AgentProgramTest, PageOnAnotherLoopbackOriginReadsTheAgentsReplies) {
    startAgent();
    TempFolder site("agent_cors_site");
    writeFile(site.path() / "cors.html", R"(<!DOCTYPE html><script>
window.result = null;
(async () => {
  try {
    const agent = "http://127.0.0.1:8080/agent?";
    // The custom header makes the browser send a preflight first.
    const start = await fetch(agent + "action=start&uid=u7&sn=CORS1",
                              {headers: {"X-Requested-With": "fetch"}});
    const started = await start.json();
    const alive = await fetch(agent + "action=livesn&uid=u7&sn=CORS1");
    window.result = {origin: location.origin, started, alive: await alive.json()};
  } catch (error) {
    window.result = {error: String(error)};
  }
})();
</script>)");
    ChildProgram server({"python3", "-m", "http.server", "--bind", "127.0.0.2", "8090"},
                        site.path(), {}, site.path() / "server.log");
    httplib::Client probe("127.0.0.2", 8090);
    ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(probe.Get("/cors.html")); }));

    const std::string output =
        browse("http://127.0.0.2:8090/cors.html", "window.result !== null", "window.result");
    const auto result = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    ASSERT_FALSE(result.contains("error")) << output;
    EXPECT_EQ(result["origin"], "http://127.0.0.2:8090");
    EXPECT_EQ(result["started"]["errmsg"], "ok");
    EXPECT_EQ(result["alive"]["sn"], "CORS1");
    EXPECT_EQ(result["alive"]["uid"], "u7");
    EXPECT_EQ(result["alive"]["mode"], "p2p") << output;

    // The preflight started nothing: one start, one relay. The agent logs
    // each relay it spawns before it answers; each records its start itself,
    // which under load may come after the page has its answers.
    const size_t spawned = countOccurrences(agentLog(), "[./brtpservice u7 CORS1]");
    EXPECT_EQ(spawned, 1u) << agentLog();
    EXPECT_TRUE(waitUntil([&] { return relayStarts(folder(), "CORS1").size() >= spawned; }));
    EXPECT_EQ(relayStarts(folder(), "CORS1").size(), 1u);
    EXPECT_EQ(countOccurrences(agentLog(), "uid:u7,sn:CORS1,action:start"), 2u)
        << "a preflight and the request itself";
}

TEST_F(AgentProgramTest, PagePlaysTheStreamPublishedToTheMediaServer) {
    startAgent();
    ChildProgram publisher = publish("demo", /*withAudio=*/true);
    ASSERT_TRUE(playlistServed("demo")) << readFile(folder() / "ffmpeg-demo.log");

    const std::string streams = runShell(
        "timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -of json "
        "rtmp://127.0.0.1:1935/live/demo");
    const auto probed = nlohmann::json::parse(streams, nullptr, false);
    ASSERT_TRUE(probed.is_object()) << streams;
    std::set<std::string> codecs;
    for (const auto& stream : probed["streams"]) codecs.insert(stream["codec_name"]);
    EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"})) << streams;

    const std::string screenshot = BREVALT_TEST_OUTPUT_DIR "/agent_page_playing.png";
    const std::string output =
        browse("http://127.0.0.1:8080/index.html?uid=u1&sn=demo&keepalive_ms=1000",
               "document.getElementById(\"video\").currentTime > 3 && "
               "document.getElementById(\"mode\").textContent === \"p2p\"",
               "(() => { const v = document.getElementById(\"video\");"
               " const c = document.createElement(\"canvas\"); c.width = 64; c.height = 36;"
               " const g = c.getContext(\"2d\"); g.drawImage(v, 0, 0, 64, 36);"
               " const d = g.getImageData(0, 0, 64, 36).data; const colours = new Set();"
               " for (let i = 0; i < d.length; i += 4) colours.add((d[i] >> 4) * 256 + (d[i + 1] "
               ">> 4) * 16 + (d[i + 2] >> 4));"
               " return {time: v.currentTime, width: v.videoWidth, colours: colours.size,"
               " mode: document.getElementById(\"mode\").textContent,"
               " age: document.getElementById(\"age\").textContent}; })()",
               screenshot);
    const auto played = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(played.is_object()) << output;
    EXPECT_GT(played["time"].get<double>(), 3.0);
    EXPECT_EQ(played["width"], 640);
    EXPECT_GT(played["colours"].get<int>(), 20) << "a picture, not a blank frame";
    EXPECT_EQ(played["mode"], "p2p");
    EXPECT_TRUE(fs::exists(screenshot));
    EXPECT_GE(relayStarts(folder(), "demo").size(), 1u);
}

// The page plays whatever reaches the media server under its serial number:
// here a stream without sound, while the agent cannot start a relay (no relay
// program), and a link that names another media address changes nothing.
// Everything the page loads comes from loopback.
TEST_F(AgentProgramTest, PagePlaysAnyStreamOfItsSerialNumberAndLoadsOnlyFromLoopback) {
    fs::remove(folder() / "brtpservice");
    startAgent();
    ChildProgram publisher = publish("cam42", /*withAudio=*/false);
    ASSERT_TRUE(playlistServed("cam42")) << readFile(folder() / "ffmpeg-cam42.log");

    const std::string output = browse(
        "http://127.0.0.1:8080/index.html?uid=u1&sn=cam42&keepalive_ms=1000"
        "&media=http://192.0.2.1:8081/hls/",
        "document.getElementById(\"video\").currentTime > 3",
        "({time: document.getElementById(\"video\").currentTime,"
        " resources: performance.getEntriesByType(\"resource\").map(e => e.name)})");
    const auto played = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(played.is_object()) << output;
    EXPECT_GT(played["time"].get<double>(), 3.0) << agentLog();
    ASSERT_FALSE(played["resources"].empty());
    for (const auto& url : played["resources"]) {
        EXPECT_EQ(url.get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << url;
    }
    EXPECT_NE(agentLog().find("start relay:"), std::string::npos) << "the start failed";
}

// The usual order: the page is open before the relay has reached the camera,
// so the stream appears on the media server only later.
TEST_F(AgentProgramTest, PagePlaysAStreamThatAppearsAfterItOpened) {
    startAgent();
    ChildProgram publisher = publish("late1", /*withAudio=*/true, /*delaySeconds=*/5);
    httplib::Client media("127.0.0.1", kMediaHttpPort);
    auto early = media.Get("/hls/late1.m3u8");
    ASSERT_TRUE(early);
    ASSERT_EQ(early->status, 404) << "the stream must not be there yet";

    const std::string output =
        browse("http://127.0.0.1:8080/index.html?uid=u1&sn=late1&keepalive_ms=1000",
               "document.getElementById(\"video\").currentTime > 3",
               "document.getElementById(\"video\").currentTime");
    EXPECT_GT(std::atof(output.c_str()), 3.0) << output << readFile(folder() / "ffmpeg-late1.log");
}

// The media server dies under a playing page: the agent starts it again, the
// relay (the publisher here) publishes again, and the page plays on.
TEST_F(AgentProgramTest, PagePlaysAgainAfterTheMediaServerIsKilledAndBroughtBack) {
    startAgent();
    ChildProgram publisher = publish("again1", /*withAudio=*/true);
    ASSERT_TRUE(playlistServed("again1")) << readFile(folder() / "ffmpeg-again1.log");

    // Phases: 1 once it has played 3 s, 2 once it stalled 2 s or lost its
    // stream, 3 once it has played 3 s more after that.
    const std::string waitJs = R"((() => {
      const v = document.getElementById("video");
      const s = window.brevaltTest = window.brevaltTest ||
          {phase: 0, progress: 0, last: 0, movedAt: Date.now()};
      const waiting = document.getElementById("message").textContent.startsWith("waiting");
      const t = v.currentTime;
      if (t > s.last && t - s.last < 2 && !(s.phase === 2 && waiting)) {
        s.progress += t - s.last;
        s.movedAt = Date.now();
      }
      s.last = t;
      if (s.phase === 0 && s.progress > 3) s.phase = 1;
      else if (s.phase === 1 && (waiting || Date.now() - s.movedAt > 2000)) {
        s.phase = 2;
        s.progress = 0;
      } else if (s.phase === 2 && s.progress > 3) s.phase = 3;
      return s.phase === 3;
    })())";
    std::string output;
    std::thread page([&] {
        output = browse("http://127.0.0.1:8080/index.html?uid=u1&sn=again1&keepalive_ms=1000",
                        waitJs, "window.brevaltTest");
    });
    // The page asks for its camera at once and plays within seconds.
    EXPECT_TRUE(
        waitUntil([&] { return agentLog().find("sn:again1,action:livesn") != std::string::npos; }));
    // How far the page has played is known inside the browser only: it is
    // given the time to play its first 3 s before the server goes.
    std::this_thread::sleep_for(15s);

    runShell("killall -9 brrtmpsrv");
    EXPECT_TRUE(waitUntil([&] {
        return agentLog().find("media server stopped while the service is on") != std::string::npos;
    })) << agentLog();
    httplib::Client media("127.0.0.1", kMediaHttpPort);
    EXPECT_TRUE(waitUntil([&] { return static_cast<bool>(media.Get("/hls/none.m3u8")); }));
    publisher = publish("again1", /*withAudio=*/true);
    page.join();
    const auto state = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(state.is_object()) << output;
    EXPECT_EQ(state["phase"], 3) << output;
}

// An ordinary user with few processes and descriptors: the media server
// starts for it, slow clients take no threads, and the agent stays whole.
TEST_F(AgentProgramTest, AsAnOrdinaryUserUnderTightLimitsTheAgentServesAndItsMediaServerRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary user";
    runShell(
        "id brevalt-e2e >/dev/null 2>&1 || useradd --system --no-create-home "
        "--shell /usr/sbin/nologin brevalt-e2e");
    ASSERT_EQ(runShell("id -u brevalt-e2e").empty(), false);
    runShell("chown -R brevalt-e2e: '" + folder().string() + "'");
    startAgent({"prlimit", "--nproc=40", "--nofile=128", "--", "setpriv", "--reuid=brevalt-e2e",
                "--regid=brevalt-e2e", "--clear-groups", "--"});
    ChildProgram publisher = publish("user1", /*withAudio=*/false);
    ASSERT_TRUE(playlistServed("user1"))
        << agentLog() << readFile(folder() / "logs" / "brrtmpsrv-error.log");
    EXPECT_FALSE(runShell("pgrep -u brevalt-e2e -x brrtmpsrv").empty());

    // Slow clients, each on a connection of its own, far more than the
    // threads the user may still make.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 50; ++i) {
        slow.push_back(std::make_unique<RawClient>(kAgentPort, "127.0.0.2"));
        slow.back()->send("GET /agent?action=livesn&sn=S HTTP/1.1\r\nHo");
    }
    httplib::Client client("127.0.0.1", kAgentPort);
    for (int i = 0; i < 20; ++i) {
        auto reply = client.Get("/agent?action=livesn&uid=u1&sn=LIM1");
        ASSERT_TRUE(reply) << i << agentLog();
        EXPECT_EQ(reply->status, 200);
    }
    auto started = client.Get("/agent?action=start&uid=u1&sn=LIM1");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200) << started->body;
    EXPECT_TRUE(waitUntil([&] { return relayStarts(folder(), "LIM1").size() == 1; }));
    // Beyond the descriptors' share every client gets an answer: served or 503.
    for (int i = 0; i < 30; ++i) {
        RawClient more(kAgentPort, "127.0.0.3");
        more.send("GET /agent HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::string reply = more.readUntilClosed(5s);
        EXPECT_TRUE(reply.rfind("HTTP/1.1 200", 0) == 0 || reply.rfind("HTTP/1.1 503", 0) == 0)
            << i << ": " << reply;
    }
    slow.clear();
    EXPECT_TRUE(processAlive(agent_->pid())) << agentLog();
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_EQ(agent_->wait(30s), 0) << agentLog();
    EXPECT_EQ(agentLog().find("terminate called"), std::string::npos) << agentLog();
}

// Standard error into a pipe that nobody reads: requests are answered, and a
// SIGTERM still ends the agent through its exit path.
TEST_F(AgentProgramTest, AStandardErrorThatNobodyReadsBlocksNeitherRequestsNorTheExit) {
    const fs::path fifo = folder() / "stderr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int stalled = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // never read
    ASSERT_GE(stalled, 0);
    startAgent({}, {}, fifo);
    httplib::Client client("127.0.0.1", kAgentPort);
    for (int i = 0; i < 2000; ++i) {
        auto reply = client.Get("/agent?action=livesn&uid=u1&sn=" + std::string(20, 's'));
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->status, 200);
    }
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_EQ(agent_->wait(20s), 0);
    const std::string file = readFile(folder() / "logs" / "agent.log");
    EXPECT_NE(file.find("onExit"), std::string::npos);
    EXPECT_NE(file.find("success! cmd:killall brrtmpsrv"), std::string::npos);
    ::close(stalled);
}

}  // namespace
}  // namespace brevalt::test
