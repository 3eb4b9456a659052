// The relay's one RTMP connection to the media server, publishing the
// camera's live stream at rtmp://<host>/live/<sn>.
//
// connect() sets up librtmp for publishing, connects, publishes and sends the
// chunk size 1024. A publish refused because the stream name is taken (an
// earlier relay of the camera still runs) is told apart, so start-up can
// retry it (connectAtStart) until the earlier relay has ended.
//
// Once published, a send that fails drops the connection; later messages
// try to connect again when the back-off allows (doubling from
// firstRetryMs to maxRetryMs), and until then are lost. Such a reconnect
// runs on the data channel's thread, so it may hold it for at most about
// reconnectLimitMs (connect, handshake and publish; a server that accepts
// and then stalls fails it) instead of librtmp's 30 s; a send on such a
// connection that the server does not take within that time fails too. A new connection
// gets the chunk size and the last AVC and AAC sequence headers again and
// resumes with the next key frame: other video, audio and time tags are
// held back until then.
//
// SIGPIPE must be ignored (the relay's signal set-up does it): a server that
// went away then fails a send instead of ending the process.
// Not thread-safe: one thread at a time (the main thread during start-up,
// then the data channel's). Failures are logged where they happen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "relay/app/resume_gate.h"
#include "relay/app/rtmp_message_sink.h"

struct RTMP;

// The back-off between attempts to publish.
struct RtmpRetryTiming {
    int64_t firstRetryMs = 500;
    int64_t maxRetryMs = 5000;
    // Longest a reconnect's socket waits for the server, and the deadline of
    // its whole publish (BREVALT_RTMP_RECONNECT_LIMIT_MS).
    int64_t reconnectLimitMs = 1000;
};

class RtmpPublisher : public RtmpMessageSink {
  public:
    enum class Result { kPublished, kBadAddress, kConnectFailed, kStreamRefused, kNameTaken };

    static constexpr uint32_t kChunkSize = 1024;

    // `nowMs` reads a monotonic clock (the relay's, by default).
    explicit RtmpPublisher(std::string url, RtmpRetryTiming timing = RtmpRetryTiming(),
                           std::function<int64_t()> nowMs = nullptr);
    ~RtmpPublisher() override;
    RtmpPublisher(const RtmpPublisher&) = delete;
    RtmpPublisher& operator=(const RtmpPublisher&) = delete;

    // One attempt; logs "Connect to <url>..." and the step that failed.
    // With limitMs above 0 every wait for the server is bounded by it and
    // the attempt fails once limitMs have passed; with 0 librtmp's own
    // time-out applies.
    Result connect(int64_t limitMs = 0);

    // Attempts until published, waiting out the back-off after each
    // kNameTaken; any other failure is returned at once.
    Result connectAtStart();

    bool sendMessage(RtmpMessageType type, uint32_t timestamp, ByteView body) override;

    bool connected() const { return rtmp_ != nullptr; }
    // Connections made since construction (the first included).
    int connections() const { return connections_; }

  private:
    bool sendPacket(RtmpMessageType type, uint32_t timestamp, ByteView body);
    bool sendChunkSize();
    void dropConnection();
    bool reconnectWhenDue(uint32_t timestamp);
    int64_t nextRetryDelay();

    const std::string url_;
    const RtmpRetryTiming timing_;
    const std::function<int64_t()> nowMs_;
    RTMP* rtmp_ = nullptr;
    std::string urlBuffer_;  // librtmp keeps pointers into it
    int connections_ = 0;
    int64_t retryDelayMs_ = 0;
    int64_t retryAtMs_ = 0;
    ResumeGate gate_;
};
