// BrevaltAgent as a program: started from a copy of the bundle, driven over
// HTTP, by headless Chromium and by ffmpeg publishing to its media server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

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
    void startAgent() {
        agent_ = startAgentProgram(folder());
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
    EXPECT_TRUE(waitUntil([&] { return static_cast<bool>(media.Get("/hls/none.m3u8")); }));
}

TEST_F(AgentProgramTest, TerminationEndsTheMediaServerAndLeavesRelaysRunning) {
    startAgent();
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
    EXPECT_TRUE(processAlive(relay));
    httplib::Client gone("127.0.0.1", kAgentPort);
    EXPECT_FALSE(gone.Get("/agent"));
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

    // The preflight started nothing: one start, one relay.
    std::this_thread::sleep_for(500ms);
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

}  // namespace
}  // namespace brevalt::test
