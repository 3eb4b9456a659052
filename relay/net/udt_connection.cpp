/*
 * Runs an SCT stream over the UDP socket of a Connection1. openConnection opens that socket, binds
 * a new stream to it and starts the handshake; waitConnected then polls for its outcome.
 * disconnect closes the stream but hands the UDP connection to the environment's loop for a while,
 * which is why it must run before udp_ and env_ are released.
 */
#include "relay/net/udt_connection.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "relay/net/print_flag.h"
#include "relay/net/sct/sct.h"
#include "relay/net/socket_helpers.h"

namespace mirado {
namespace {

constexpr int kSegmentSize = 1400;

// Empty on purpose: the pending call's references are what keep the objects alive.
void keepUntilReleased(const sp<RefBase>&, const sp<RefBase>&) {}

}  // namespace

UdtConnection::UdtConnection(const sp<MyUsageEnvironment>& env, const char* remoteAddress,
                             uint16_t remotePort, uint32_t id)
    : UdtConnection(env, new Connection1(env, id), remoteAddress, remotePort, id) {}

UdtConnection::UdtConnection(const sp<MyUsageEnvironment>& env, const sp<Connection1>& udp,
                             const char* remoteAddress, uint16_t remotePort, uint32_t id)
    : Connection(remoteAddress, remotePort, id), env_(env), udp_(udp) {}

UdtConnection::~UdtConnection() {
    disconnect();
    udp_ = nullptr;
    env_ = nullptr;
}

int UdtConnection::openConnection(uint16_t localPort) {
    if (streamId_ > 0) return 1;
    // Only a negative result is a failure, since a UDP connection handed in may be open already.
    if (udp_ == nullptr || udp_->openConnection(localPort) < 0 ||
        !parseIPv4(remoteAddress_, nullptr)) {
        disconnect();
        return -1;
    }
    startup();  // the transport starts once per process; later calls change nothing
    int id = SCTOpen();
    if (id <= 0) {
        netLog("UdtConnection", "id: %d, SCTOpen failed", id_);
        disconnect();
        return -1;
    }
    // Stored before the next steps, so that disconnect() closes the stream if one of them fails.
    streamId_ = id;
    SCTSetOption(streamId_, SCT_OPT_PACKET_SIZE, kSegmentSize);
    if (SCTBind(streamId_, udp_->fInputSocketNum()) < 0) {
        netLog("UdtConnection", "id: %d, SCTBind failed", id_);
        disconnect();
        return -1;
    }
    inputSocket_ = outputSocket_ = udp_->fInputSocketNum();
    // The outcome is learned from the stream's state in waitConnected.
    SCTConnectNoBlock(streamId_, remoteAddress_, remotePort_);
    return 0;
}

void UdtConnection::disconnect() {
    if (streamId_ > 0) {
        SCTClose(&streamId_);
        streamId_ = -1;
        // The UDP socket outlives the stream by 2 s, so the transport can
        // still send its shutdown over it.
        if (env_ != nullptr && udp_ != nullptr) {
            env_->triggerTask3_l(2000000, keepUntilReleased, udp_, nullptr);
        }
    }
    // The descriptor belongs to udp_, so it is forgotten here and not closed.
    inputSocket_ = outputSocket_ = -1;
}

// A negative time-out waits without limit. With 50 ms the sleeps are 20, 20 and 10, then the state
// is read once more before giving up; with 1 ms it is read once and there is no sleep.
int UdtConnection::waitConnected(int timeoutMs) {
    int remaining = timeoutMs;
    while (true) {
        int state = 0;
        if (SCTGetOption(streamId_, SCT_OPT_STATE, &state) != 1) return -1;
        if (state == SCT_STATE_CONNECTED) return 0;
        // States numbered above connected count as failure, so waiting longer would not help.
        if (state > SCT_STATE_CONNECTED) {
            netLog("UdtConnection", "id: %d, waitConnected error(%d).", id_, state);
            return -1;
        }
        if (timeoutMs >= 0 && remaining < 2) return kStillConnecting;
        const int step = timeoutMs >= 0 ? std::min(20, remaining) : 20;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        if (timeoutMs >= 0) remaining -= step;
    }
}

int UdtConnection::readData(uint8_t* buffer, uint32_t size, int timeoutMs) {
    if (streamId_ <= 0 || buffer == nullptr) return -1;
    int result = SCTRecvTimeOut(streamId_, buffer, static_cast<int>(size), timeoutMs);
    if (result > 0) return result;
    return result == -1 ? 0 : -1;  // -1: nothing yet; 0: closed or gone
}

int UdtConnection::writeData(const uint8_t* buffer, uint32_t length, int timeoutMs) {
    if (streamId_ <= 0) return -1;
    // Unlike in readData, the transport's result is passed on unmapped.
    return SCTSendTimeOut(streamId_, buffer, static_cast<int>(length), timeoutMs);
}

int UdtConnection::waitData(int) {
    return streamId_ <= 0 ? -1 : 2;
}

int UdtConnection::setOption(int option, int value) {
    return SCTSetOption(streamId_, option, value) == 1 ? 0 : -1;
}

int UdtConnection::getOption(int option, int* value) {
    return SCTGetOption(streamId_, option, value) == 1 ? 0 : -1;
}

uint16_t UdtConnection::getLocalPort() {
    return udp_ != nullptr ? udp_->getLocalPort() : 0;
}

}  // namespace mirado
