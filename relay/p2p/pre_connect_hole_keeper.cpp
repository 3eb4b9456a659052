#include "relay/p2p/pre_connect_hole_keeper.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "relay/foundation/a_looper.h"
#include "relay/net/sct/sct.h"
#include "relay/p2p/punch_wire.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

constexpr size_t kBufferSize = 256;

// The transport has a port record for the socket (a stream uses it).
bool portInUse(const sp<Connection1>& socket) {
    uint8_t buffer[kBufferSize];
    sockaddr_in from{};
    return SCTRecvMsgByPort(socket->getLocalPort(), buffer, sizeof buffer,
                            reinterpret_cast<sockaddr*>(&from)) != 0;
}

}  // namespace

PreConnectHoleKeeper::~PreConnectHoleKeeper() = default;

int PreConnectHoleKeeper::start() {
    if (state_ > 0) return 1;
    nextTask(kFirstScanUs, 1);
    return 0;
}

int PreConnectHoleKeeper::stop() {
    if (timer_ != 0) service_->envir()->taskScheduler().unscheduleDelayedTask(timer_);
    state_ = 0;
    // Clearing also releases the device references held between a scan and its read.
    probed_.clear();
    return 0;
}

void PreConnectHoleKeeper::nextTask(long long delayUs, int state) {
    TaskScheduler& scheduler = service_->envir()->taskScheduler();
    // The pending run is cancelled first, so a repeated call moves the next run instead of
    // starting a second cycle.
    scheduler.unscheduleDelayedTask(timer_);
    timer_ = scheduler.scheduleDelayedTask(delayUs, &PreConnectHoleKeeper::keepHolePunchingHandler,
                                           this);
    state_ = state;
}

void PreConnectHoleKeeper::keepHolePunchingHandler(void* self) {
    auto* keeper = static_cast<PreConnectHoleKeeper*>(self);
    // The token is spent once the timer fires; it is cleared before run, which stores a new one
    // through nextTask.
    keeper->timer_ = 0;
    keeper->run();
}

void PreConnectHoleKeeper::run() {
    Mutex::Autolock hold(service_->lock());
    const long long now = ALooper::GetNowUs();
    if (state_ == 1) {
        scan(now);
    } else if (state_ == 2) {
        for (size_t i = 0; i < probed_.size(); ++i) {
            sp<TevoDevice> device = probed_.valueAt(i);
            recvPunchPacket(device, now);
        }
        probed_.clear();
        // The full scan period starts after the read, so with probes out two scans are about 10 s
        // apart: 2 s to the read and 8 s more.
        nextTask(kScanPeriodUs, 1);
    }
    ++runs_;
}

void PreConnectHoleKeeper::scan(long long now) {
    const DefaultKeyedVector<String8, sp<TevoDevice>>& devices = service_->devicesLocked();
    for (size_t i = 0; i < devices.size(); ++i) {
        sp<TevoDevice> device = devices.valueAt(i);
        if (device == nullptr || device->getClientCount() > 0) continue;
        sp<Connection1> socket;
        ConnectMode mode = CONNECT_MODE_NONE;
        char address[TevoDevice::kAddressSize] = {};
        uint16_t port = 0;
        if (!device->haveUDPPreConnectRs(&socket, mode, address, sizeof address, port)) continue;
        if (portInUse(socket)) continue;
        const long long silence = now - device->getLastConnectedTime();
        // At 9 s of silence a path is left alone, and from 10 s up to exactly 30 s it is probed. A
        // path first probed at 12 s that never answers is seen again at about 22 s and 32 s, and
        // dropped then.
        if (silence > kDropSilenceUs) {
            device->clearPreConnection();
        } else if (silence >= kProbeSilenceUs) {
            sendPunchPacket(socket, nullptr, address, port);
            probed_.replaceValueFor(String8(device->getGid()), device);
        }
    }
    nextTask(probed_.isEmpty() ? kScanPeriodUs : kReadDelayUs, probed_.isEmpty() ? 1 : 2);
}

void PreConnectHoleKeeper::sendPunchPacket(sp<Connection1>& socket, const char*,
                                           const char* address, uint16_t port) {
    if (socket == nullptr) return;
    const std::vector<uint8_t> probe = buildPlainPunchProbe();
    // The probe must leave through the pre-connected socket itself: a NAT mapping belongs to the
    // local port, so sending from another socket would not keep this one open.
    socket->writeData(address, port, probe.data(), static_cast<uint32_t>(probe.size()), 0);
}

void PreConnectHoleKeeper::recvPunchPacket(sp<TevoDevice>& device, long long now) {
    for (int taken = 0; taken < kMaxDrain; ++taken) {
        // Asked again before every datagram: a data channel may have taken
        // the path since the scan, and then what waits is its own.
        sp<Connection1> socket;
        ConnectMode mode = CONNECT_MODE_NONE;
        char address[TevoDevice::kAddressSize] = {};
        uint16_t port = 0;
        if (device->getClientCount() > 0 ||
            !device->haveUDPPreConnectRs(&socket, mode, address, sizeof address, port) ||
            portInUse(socket))
            return;
        const int fd = socket->fInputSocketNum();
        if (fd < 0) return;
        // Nothing else reads an idle path's socket, so every datagram is
        // taken: one left in it would stand before the answers behind it.
        // A handshake of the transport lost here is sent again by it.
        uint8_t buffer[kBufferSize];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return;
        char source[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        const bool fromCamera = strcmp(source, address) == 0 && ntohs(from.sin_port) == port;
        // Only an answer to the probe is a sign that the path still holds.
        if (fromCamera && punchMessageType(buffer, static_cast<size_t>(n)) == PUNCH_PROBE)
            device->setLastConnectedTime(now);
    }
}

}  // namespace mirado
