// The publisher against the bundle's real media server, read back by ffprobe.
// Runs in a network namespace of its own (the server listens on 1935).
#include "relay/app/rtmp_publisher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/test_support/child_program.h"
#include "common/test_support/wait_until.h"
#include "relay/app/frame_path.h"
#include "relay/app/test_support/media_samples.h"
#include "relay/app/test_support/media_server.h"

namespace {

constexpr const char* kUrl = "rtmp://127.0.0.1:1935/live/SIMCAM0001";
constexpr RtmpRetryTiming kFastRetry{50, 200};

// Feeds the samples, looped, through a frame path into a publisher at the
// camera's own pace, on a thread of its own.
class Streamer {
  public:
    Streamer(RtmpPublisher& publisher, const MediaSamples& samples)
        : samples_(samples),
          watchdog_(1'000'000'000, 0, nullptr),
          path_(AudioKind::kAac8k, publisher, watchdog_, [] { return int64_t{1766750400}; }) {
        thread_ = std::thread([this] { run(); });
    }
    ~Streamer() {
        stop_ = true;
        thread_.join();
    }
    // Video frames handed on so far.
    size_t frames() const { return frames_.load(); }

  private:
    void run() {
        const int64_t audioMs = 1024 * 1000 / samples_.audioRate;
        int64_t videoTs = 500000, audioTs = 500000;
        for (size_t frame = 0; !stop_; ++frame) {
            const auto& video = samples_.videoFrames[frame % samples_.videoFrames.size()];
            path_.onVideo(video, videoTs);
            while (audioTs <= videoTs) {
                const auto& audio =
                    samples_.audioFrames[(audioTs / audioMs) % samples_.audioFrames.size()];
                path_.onAudio(audio, audioTs);
                audioTs += audioMs;
            }
            videoTs += 40;
            ++frames_;
            // A live camera's pace, 25 frames a second, towards a real server.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }

    const MediaSamples& samples_;
    KeepAliveWatchdog watchdog_;
    FramePath path_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> frames_{0};
    std::thread thread_;
};

class RtmpPublisherTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // as the relay does: a closed server must not end it
        samples_ = new MediaSamples(makeMediaSamples(sampleFolder_.path(), 2));
    }
    static void TearDownTestSuite() { delete samples_; }
    void SetUp() override {
        ASSERT_FALSE(samples_->videoFrames.empty()) << "ffmpeg made no samples";
        ASSERT_FALSE(samples_->audioFrames.empty());
        ASSERT_TRUE(server_.start());
    }

    // The streams ffprobe finds at the address ("video h264", "audio aac")
    // and the time tag it sees, from one probe.
    static nlohmann::json probe() {
        const std::string out = brevalt::runShell(
            std::string("timeout 20 ffprobe -v error -show_entries "
                        "stream=codec_type,codec_name:format_tags=KeyFrameUnixTime -of json ") +
            kUrl);
        return nlohmann::json::parse(out, nullptr, false);
    }
    static std::set<std::string> streams(const nlohmann::json& probed) {
        std::set<std::string> found;
        if (!probed.contains("streams")) return found;
        for (const auto& s : probed["streams"]) {
            found.insert(s.value("codec_type", "") + " " + s.value("codec_name", ""));
        }
        return found;
    }

    static inline brevalt::TempFolder sampleFolder_;
    static inline MediaSamples* samples_ = nullptr;
    MediaServer server_;
};

// ffmpeg also lists the time tags that follow the first as a text stream.
const std::set<std::string> kBothStreams = {"video h264", "audio aac"};
bool holdsBoth(const std::set<std::string>& found) {
    return std::includes(found.begin(), found.end(), kBothStreams.begin(), kBothStreams.end());
}

}  // namespace

TEST_F(RtmpPublisherTest, PublishesVideoAudioAndTheTimeTagThatFfprobeReadsBack) {
    RtmpPublisher publisher(kUrl, kFastRetry);
    ASSERT_EQ(publisher.connect(), RtmpPublisher::Result::kPublished);
    Streamer streamer(publisher, *samples_);
    const auto probed = probe();
    EXPECT_TRUE(holdsBoth(streams(probed))) << probed.dump();
    const std::string tag = probed["format"]["tags"].value("KeyFrameUnixTime", "");
    ASSERT_FALSE(tag.empty()) << probed.dump();
    EXPECT_GE(std::stoull(tag), 1766750400000ULL) << tag;
    EXPECT_LT(std::stoull(tag), 1766750400000ULL + 60000) << tag;
}

TEST_F(RtmpPublisherTest, KeepsGoingWhileTheServerIsGoneAndPublishesAgainOnceItIsBack) {
    RtmpPublisher publisher(kUrl, kFastRetry);
    ASSERT_EQ(publisher.connect(), RtmpPublisher::Result::kPublished);
    Streamer streamer(publisher, *samples_);
    ASSERT_TRUE(brevalt::waitUntil([&] { return streamer.frames() >= 12; }));
    server_.stop();
    EXPECT_TRUE(
        brevalt::waitUntil([&] { return !publisher.connected(); }, std::chrono::seconds(10)));
    // Frames keep coming while the server is gone.
    const size_t atLoss = streamer.frames();
    ASSERT_TRUE(brevalt::waitUntil([&] { return streamer.frames() >= atLoss + 12; }));
    ASSERT_TRUE(server_.start());
    const auto probed = probe();
    EXPECT_TRUE(holdsBoth(streams(probed))) << probed.dump();
    EXPECT_GE(publisher.connections(), 2);
}

TEST_F(RtmpPublisherTest, RetriesAPublishRefusedBecauseTheNameIsTaken) {
    auto earlier = std::make_unique<RtmpPublisher>(kUrl, kFastRetry);
    ASSERT_EQ(earlier->connect(), RtmpPublisher::Result::kPublished);
    RtmpPublisher later(kUrl, kFastRetry);
    EXPECT_EQ(later.connect(), RtmpPublisher::Result::kNameTaken);
    EXPECT_FALSE(later.connected());
    std::thread endEarlier([&earlier] {
        // The name stays taken for longer than a few of the later one's
        // retries, which report nothing while they fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        earlier.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(later.connectAtStart(), RtmpPublisher::Result::kPublished);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    endEarlier.join();
    Streamer streamer(later, *samples_);
    EXPECT_TRUE(holdsBoth(streams(probe())));
}

TEST_F(RtmpPublisherTest, TellsAServerThatIsNotListeningApart) {
    server_.stop();
    RtmpPublisher publisher(kUrl, kFastRetry);
    EXPECT_EQ(publisher.connect(), RtmpPublisher::Result::kConnectFailed);
    EXPECT_EQ(publisher.connectAtStart(), RtmpPublisher::Result::kConnectFailed);
    EXPECT_FALSE(publisher.sendMessage(kRtmpVideo, 0, videoNalBody(Bytes{0x41, 1}, false)));
}

TEST_F(RtmpPublisherTest, AReconnectToAServerThatAcceptsAndNeverAnswersGivesUpWithinItsLimit) {
    std::atomic<int64_t> nowMs{0};
    RtmpPublisher publisher(kUrl, RtmpRetryTiming{50, 200, 300}, [&] { return nowMs.load(); });
    ASSERT_EQ(publisher.connect(), RtmpPublisher::Result::kPublished);
    const Bytes slice = videoNalBody(Bytes{0x41, 1}, false);
    server_.stop();
    ASSERT_TRUE(brevalt::waitUntil([&] {
        publisher.sendMessage(kRtmpVideo, 0, slice);
        return !publisher.connected();
    }));

    // Something takes the server's port that completes TCP connections and
    // then never says a word.
    const int stalled = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stalled, 0);
    const int one = 1;
    setsockopt(stalled, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1935);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(stalled, 8), 0);

    nowMs += 1000;  // the retry is due
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(publisher.sendMessage(kRtmpVideo, 40, slice));
    // The thread that sent is back long before librtmp's own 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(publisher.connected());
    EXPECT_EQ(publisher.connections(), 1);
    close(stalled);
}
