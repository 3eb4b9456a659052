/*
 * Opens one librtmp publishing connection and feeds media messages into it, replacing it when a
 * send fails. connect() builds the session in a local pointer and stores it in rtmp_ once the
 * server has accepted the publish, so a null rtmp_ means "not connected" throughout. sendMessage()
 * passes each message through the gate, then to sendPacket(); a failed send drops the connection
 * and sets retryAtMs_, and a later message past that time reconnects from inside its own call. The
 * back-off state is shared by start-up and reconnects.
 */
#include "relay/app/rtmp_publisher.h"

#include <librtmp/amf.h>
#include <librtmp/rtmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "relay/app/relay_log.h"
#include "relay/foundation/clock.h"

namespace {

// An AVal carries a length and no guaranteed terminator. The view borrows the decoded packet's
// bytes, so it must not outlive that packet.
std::string_view text(const AVal& value) {
    return value.av_val == nullptr
               ? std::string_view()
               : std::string_view(value.av_val, static_cast<size_t>(value.av_len));
}

// The code of an onStatus invoke ("NetStream.Publish.BadName", ...), or empty.
std::string statusCode(const RTMPPacket& packet) {
    if (packet.m_packetType != RTMP_PACKET_TYPE_INVOKE) return {};
    AMFObject invoke;
    if (AMF_Decode(&invoke, packet.m_body, static_cast<int>(packet.m_nBodySize), FALSE) < 0)
        return {};
    std::string code;
    AVal method{};
    AMFProp_GetString(AMF_GetProp(&invoke, nullptr, 0), &method);
    if (text(method) == "onStatus") {
        AMFObject info;
        // The arguments of onStatus are counted from the method name: 0 name, 1 transaction
        // number, 2 null, 3 the information object. info shares its contents with invoke, so the
        // single reset below releases both.
        AMFProp_GetObject(AMF_GetProp(&invoke, nullptr, 3), &info);
        static char codeName[] = "code";
        AVal name{codeName, 4};
        AVal value{};
        AMFProp_GetString(AMF_GetProp(&info, &name, -1), &value);
        // Copied into a string here because value points into the packet body, which the caller
        // frees.
        code = text(value);
    }
    AMF_Reset(&invoke);
    return code;
}

// The media server writes its connect answer in pieces; holding our ACK of
// the first piece back (delayed ACK) stalls the rest behind its Nagle wait,
// about 40 ms on the way to the first frame. Only the ACK timing changes.
void ackAtOnce(RTMP* rtmp) {
    const int one = 1;
    setsockopt(RTMP_Socket(rtmp), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Every later wait of the socket for the server (reads and writes) ends
// after `ms`.
void limitSocketWaits(RTMP* rtmp, int64_t ms) {
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 µs. A limit of 0 would mean no time-out to the socket, so the
    // caller comes here only with a limit above 0.
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(RTMP_Socket(rtmp), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(RTMP_Socket(rtmp), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// RTMP_Connect with every wait for the server bounded by `ms` instead of
// the library's whole seconds: the address is looked up, the socket
// connected, its waits limited, and only then the handshake and connect
// command run.
bool connectWithin(RTMP* rtmp, int64_t ms) {
    // The host name points into the URL without a terminator of its own, while getaddrinfo needs a
    // C string.
    const std::string host(rtmp->Link.hostname.av_val,
                           static_cast<size_t>(rtmp->Link.hostname.av_len));
    const std::string port = std::to_string(rtmp->Link.port != 0 ? rtmp->Link.port : 1935);
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the library's connect takes an IPv4 address
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    sockaddr_in service{};
    std::memcpy(&service, found->ai_addr, sizeof service);
    freeaddrinfo(found);
    if (!RTMP_Connect0(rtmp, reinterpret_cast<sockaddr*>(&service))) return false;
    // The socket exists only after RTMP_Connect0, and RTMP_Connect1 already reads and writes on
    // it, so the limits have to be set between the two.
    limitSocketWaits(rtmp, ms);
    rtmp->m_bSendCounter = TRUE;
    return RTMP_Connect1(rtmp, nullptr);
}

// Waits for the server's answer to the publish, as RTMP_ConnectStream does,
// but tells a taken stream name apart (the server answers it with a status
// and keeps the connection open). `inTime` says whether to go on waiting.
RtmpPublisher::Result awaitPublish(RTMP* rtmp, const std::function<bool()>& inTime) {
    ackAtOnce(rtmp);
    RTMPPacket packet{};
    // The deadline is checked between reads; a read that is already waiting ends by the socket's
    // own time-out. The packet lives outside the loop because a message may arrive in several
    // chunks, collected over several passes.
    while (!rtmp->m_bPlaying && RTMP_IsConnected(rtmp) && inTime() &&
           RTMP_ReadPacket(rtmp, &packet)) {
        if (!RTMPPacket_IsReady(&packet) || packet.m_nBodySize == 0) continue;
        const std::string code = statusCode(packet);
        if (code == "NetStream.Publish.BadName") {
            RTMPPacket_Free(&packet);
            return RtmpPublisher::Result::kNameTaken;
        }
        if (packet.m_packetType != RTMP_PACKET_TYPE_AUDIO &&
            packet.m_packetType != RTMP_PACKET_TYPE_VIDEO &&
            packet.m_packetType != RTMP_PACKET_TYPE_INFO) {
            // This moves the exchange forward: librtmp answers the server's replies with the next
            // command, up to the publish, and sets m_bPlaying when the server reports its start.
            RTMP_ClientPacket(rtmp, &packet);
        }
        RTMPPacket_Free(&packet);
    }
    // kStreamRefused also covers a closed connection, a failed read and a passed deadline.
    return rtmp->m_bPlaying ? RtmpPublisher::Result::kPublished
                            : RtmpPublisher::Result::kStreamRefused;
}

}  // namespace

RtmpPublisher::RtmpPublisher(std::string url, RtmpRetryTiming timing,
                             std::function<int64_t()> nowMs)
    : url_(std::move(url)),
      timing_(timing),
      nowMs_(nowMs ? std::move(nowMs) : [] { return mirado::GetClock().nowUs() / 1000; }) {}

RtmpPublisher::~RtmpPublisher() {
    dropConnection();
}

RtmpPublisher::Result RtmpPublisher::connect(int64_t limitMs) {
    dropConnection();
    const int64_t deadlineMs = nowMs_() + limitMs;
    const auto inTime = [&] { return limitMs <= 0 || nowMs_() < deadlineMs; };
    RELAY_LOG("Connect to %s...", url_.c_str());
    RTMP* rtmp = RTMP_Alloc();
    RTMP_Init(rtmp);
    // RTMP_SetupURL may alter the text it parses, so each attempt starts from a fresh copy. The
    // previous session, which pointed into this buffer, was dropped above.
    urlBuffer_ = url_;
    Result result = Result::kPublished;
    if (!RTMP_SetupURL(rtmp, urlBuffer_.data())) {
        RELAY_LOG("Brevalt::Connect, RTMP_SetupURL failed !!");
        result = Result::kBadAddress;
    } else {
        // Must precede the connect: it makes librtmp ask to publish rather than to play.
        RTMP_EnableWrite(rtmp);
        if (!(limitMs > 0 ? connectWithin(rtmp, limitMs) : RTMP_Connect(rtmp, nullptr))) {
            RELAY_LOG("Brevalt::Connect, RTMP_Connect failed !!");
            result = Result::kConnectFailed;
        } else if ((result = awaitPublish(rtmp, inTime)) == Result::kNameTaken) {
            RELAY_LOG("Brevalt::Connect, stream name taken: an earlier relay still publishes");
        } else if (result != Result::kPublished) {
            RELAY_LOG("Brevalt::Connect, RTMP_ConnectStream failed !!");
        }
    }
    if (result != Result::kPublished) {
        RTMP_Close(rtmp);
        RTMP_Free(rtmp);
        return result;
    }
    // sendChunkSize() below sends through rtmp_, so the session is stored first.
    rtmp_ = rtmp;
    ++connections_;
    retryDelayMs_ = 0;
    sendChunkSize();
    return result;
}

RtmpPublisher::Result RtmpPublisher::connectAtStart() {
    for (;;) {
        const Result result = connect();
        if (result != Result::kNameTaken) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(nextRetryDelay()));
    }
}

// With the default timing, successive calls give 500, 1000, 2000, 4000, 5000 and then 5000 again.
// A delay of 0, set by a successful connect(), starts the series over.
int64_t RtmpPublisher::nextRetryDelay() {
    retryDelayMs_ =
        retryDelayMs_ == 0 ? timing_.firstRetryMs : std::min(retryDelayMs_ * 2, timing_.maxRetryMs);
    return retryDelayMs_;
}

bool RtmpPublisher::sendChunkSize() {
    const Bytes body = chunkSizeBody(kChunkSize);
    RTMPPacket packet;
    RTMPPacket_Reset(&packet);
    RTMPPacket_Alloc(&packet, static_cast<uint32_t>(body.size()));
    std::memcpy(packet.m_body, body.data(), body.size());
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = kRtmpChunkSize;
    packet.m_nChannel = kControlChunkStream;
    packet.m_nTimeStamp = 0;
    packet.m_nInfoField2 = 0;
    packet.m_hasAbsTimestamp = 0;
    packet.m_nBodySize = static_cast<uint32_t>(body.size());
    const bool sent = RTMP_SendPacket(rtmp_, &packet, TRUE);
    RTMPPacket_Free(&packet);
    if (!sent) {
        RELAY_LOG("Brevalt::SendChunkSizePackage, RTMP_SendPacket failed !!");
        return false;
    }
    // Changed only after the announcement has gone out: the server reads that message with the old
    // chunk size and what follows with the new one.
    rtmp_->m_outChunkSize = static_cast<int>(kChunkSize);
    return true;
}

bool RtmpPublisher::sendPacket(RtmpMessageType type, uint32_t timestamp, ByteView body) {
    RTMPPacket packet;
    RTMPPacket_Reset(&packet);
    if (!RTMPPacket_Alloc(&packet, static_cast<uint32_t>(body.size()))) {
        RELAY_LOG("%s", type == kRtmpAudio
                            ? "Brevalt::SendRtmpAudio, RTMPPacket_Alloc failed !!"
                            : "Brevalt::SendRtmpPackage, RTMPPacket_Alloc failed !!");
        return false;
    }
    // RTMPPacket_Alloc leaves room for the header ahead of m_body, and librtmp writes chunk
    // headers into this buffer while sending, so it needs a copy and the caller's bytes stay
    // untouched.
    std::memcpy(packet.m_body, body.data(), body.size());
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = type;
    packet.m_nChannel = kMediaChunkStream;
    packet.m_nTimeStamp = timestamp;
    packet.m_nInfoField2 = rtmp_->m_stream_id;
    packet.m_hasAbsTimestamp = 0;
    packet.m_nBodySize = static_cast<uint32_t>(body.size());
    const bool sent = RTMP_SendPacket(rtmp_, &packet, TRUE);
    RTMPPacket_Free(&packet);
    if (!sent) {
        RELAY_LOG("%s", type == kRtmpAudio ? "Brevalt::SendRtmpAudio, RTMP_SendPacket failed !!"
                        : type == kRtmpData
                            ? "Brevalt::SendTimeTag, RTMP_SendPacket failed !!"
                            : "Brevalt::SendRtmpPackage, RTMP_SendPacket failed !!");
    }
    return sent;
}

bool RtmpPublisher::sendMessage(RtmpMessageType type, uint32_t timestamp, ByteView body) {
    // Done before the connection is checked, so sequence headers that arrive during an outage are
    // still there for the next reconnect.
    gate_.remember(type, body);
    if (rtmp_ == nullptr && !reconnectWhenDue(timestamp)) return false;
    if (!gate_.admit(type, body)) return true;  // held back until the next key frame
    if (sendPacket(type, timestamp, body)) return true;
    RELAY_LOG("media server connection lost, publishing again once it is back");
    dropConnection();
    // The failed message is not sent again. After a good connection the first wait is
    // firstRetryMs.
    retryAtMs_ = nowMs_() + nextRetryDelay();
    return false;
}

bool RtmpPublisher::reconnectWhenDue(uint32_t timestamp) {
    if (nowMs_() < retryAtMs_) return false;
    // Taken before connect(), which zeroes the back-off on success. If the wait was 500, delay is
    // 1000; should a header send then fail, 1000 is put back below and the next wait is 2000, not
    // 500 again.
    const int64_t delay = nextRetryDelay();
    // The connection is new to the server: it needs the decoder set-up again,
    // and a player can only start at a key frame.
    const Bytes& avc = gate_.avcHeader();
    const Bytes& aac = gate_.aacHeader();
    // The headers go straight to sendPacket(), past the gate, stamped with the time of the message
    // that triggered the reconnect. A header not seen yet is skipped.
    const bool ready = connect(timing_.reconnectLimitMs) == Result::kPublished &&
                       (avc.empty() || sendPacket(kRtmpVideo, timestamp, avc)) &&
                       (aac.empty() || sendPacket(kRtmpAudio, timestamp, aac));
    if (!ready) {
        dropConnection();
        retryDelayMs_ = delay;
        // Counted from the end of the attempt, so the time it took does not shorten the pause.
        retryAtMs_ = nowMs_() + delay;
        return false;
    }
    gate_.reconnected();
    return true;
}

// Does nothing without a connection, so callers need not check first, as after a connect() that
// failed.
void RtmpPublisher::dropConnection() {
    if (rtmp_ == nullptr) return;
    RTMP_Close(rtmp_);
    RTMP_Free(rtmp_);
    rtmp_ = nullptr;
}
