/*
 * Runs a timed LAN search as a chain of messages on a private looper thread. start() posts
 * kWhatStart; onStart() makes sure there is a socket, onSearching2() sends, collects replies and
 * posts itself again until the time is up, and onFinish() tells the listener. Each message carries
 * the generation it was posted for, and start(), stop() and requestExit() raise generation_, so
 * steps of an earlier search drop out at their next check. mutex_ guards the table, the generation
 * and the flags, and is released before any listener call.
 */
#include "relay/net/lan_search_indep_handler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "relay/foundation/clock.h"
#include "relay/foundation/mir_log.h"
#include "relay/net/fixed_text.h"
#include "relay/net/lan_search_target.h"
#include "relay/net/print_flag.h"
#include "relay/net/socket_helpers.h"
#include "relay/net/zel_header.h"

namespace mirado {
namespace {

constexpr const char* kTag = "LanSearchIndepHandler";
constexpr int64_t kDefaultDurationUs = 3'000'000;
constexpr int64_t kMaxDurationMs = 3'600'000;
constexpr int64_t kDefaultIntervalUs = 2'000'000;
constexpr int64_t kReplyWaitUs = 500'000;
constexpr int64_t kReceiveTimeoutUs = 100'000;
constexpr int64_t kPassPeriodUs = 1'100'000;
constexpr int64_t kErrorFinishDelayUs = 10'000;
constexpr int64_t kFailedWaitFinishDelayUs = 1'000'000;
constexpr int kSendAttempts = 3;

// How long to block, in real microseconds, for clockUs of the relay's
// clock; at least 1 ms, so a wait never turns into a poll without one.
int64_t realWaitUs(int64_t clockUs) {
    int64_t us = GetClock().realWaitNs(clockUs * 1000) / 1000;
    // The floor matters for the socket as well: a zero SO_RCVTIMEO means no time-out, and
    // recvfrom() would then block without limit. A result of 400 us becomes 1000.
    return us < 1000 ? 1000 : us;
}

}  // namespace

sp<LanSearchIndepHandler> LanSearchIndepHandler::Create(const sp<LanSearchListener>& listener) {
    sp<LanSearchIndepHandler> handler = new LanSearchIndepHandler(listener);
    handler->looper_ = new ALooper;
    handler->looper_->setName(kTag);
    // The reflector must exist and be registered before anything is posted, because post()
    // addresses messages to its id.
    handler->reflector_ = new AHandlerReflector<LanSearchIndepHandler>(handler.get());
    handler->looper_->registerHandler(handler->reflector_);
    if (handler->looper_->start() != OK) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "looper start failed");
        return nullptr;
    }
    return handler;
}

LanSearchIndepHandler::LanSearchIndepHandler(const sp<LanSearchListener>& listener)
    : listener_(listener),
      destinations_(lanSearchDestinations(kLanSearchIndepDestinations)),
      port_(lanSearchPort()) {
    // Packed once with a null id, which asks every device to answer. The bytes do not change
    // afterwards, so each pass sends the same request.
    SearchHandler::packetp(request_, sizeof request_, nullptr);
}

LanSearchIndepHandler::~LanSearchIndepHandler() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    requestExit();
    if (looper_ != nullptr && reflector_ != nullptr) looper_->unregisterHandler(reflector_->id());
}

int LanSearchIndepHandler::start(int durationMs, int intervalMs, const char* gid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exiting_) return -1;
    if (running_) return 1;
    // Values outside the range fall back to the default instead of being clamped: 5000 gives 5 s,
    // but 3,600,001 gives 3 s. The cast comes before the multiplication because 3,600,000 * 1000
    // does not fit a 32-bit int.
    durationUs_ = durationMs >= 1 && durationMs <= kMaxDurationMs
                      ? static_cast<int64_t>(durationMs) * 1000
                      : kDefaultDurationUs;
    intervalUs_ = intervalMs >= 1 ? static_cast<int64_t>(intervalMs) * 1000 : kDefaultIntervalUs;
    if (gid != nullptr) copyTextField(gid_, sizeof gid_, gid);
    table_.clear();
    running_ = true;
    // Posted under the mutex, so onStart() cannot get past its own lock until all the fields of
    // the new search are set.
    post(kWhatStart, ++generation_, 0);
    return 0;
}

// Does not interrupt a wait in progress: the looper thread notices the new generation when its
// poll returns. The listener gets no onSearchFinish() for a stopped search.
int LanSearchIndepHandler::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exiting_) return -1;
    running_ = false;
    // What the stopped search still has queued is dropped.
    ++generation_;
    return 0;
}

void LanSearchIndepHandler::requestExit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first caller goes on to stop the looper; later ones return here without waiting
        // for it.
        if (exiting_) return;
        running_ = false;
        ++generation_;
        exiting_ = true;
    }
    // Outside the mutex: stopping waits for a delivery in progress, which
    // may be waiting for the mutex.
    if (looper_ != nullptr) looper_->stop();
}

void LanSearchIndepHandler::post(uint32_t what, int32_t generation, int64_t delayUs) {
    sp<AMessage> msg = new AMessage(what, reflector_->id());
    msg->setInt32("generation", generation);
    msg->post(delayUs);
}

// The answer can be out of date as soon as the lock is released. Code that changes shared state
// compares the generation again under its own lock, as parse() does.
bool LanSearchIndepHandler::isCurrent(int32_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation == generation_;
}

void LanSearchIndepHandler::onMessageReceived(const sp<AMessage>& msg) {
    int32_t generation = 0;
    if (!msg->findInt32("generation", &generation)) return;
    switch (msg->what()) {
        case kWhatStart:
            onStart(generation);
            break;
        case kWhatSearching:
            onSearching2(generation);
            break;
        case kWhatFinish:
            onFinish(generation);
            break;
        default:
            break;
    }
}

// Uses only the destinations, port and request, none of which change after construction, so it
// needs no lock beside a running search.
int LanSearchIndepHandler::onSearching(const sp<Connection>& connection) {
    if (connection == nullptr) return -1;
    int reached = 0;
    for (const std::string& destination : destinations_) {
        int sent = -1;
        for (int attempt = 0; attempt < kSendAttempts && sent < 0; ++attempt) {
            sent = connection->writeData(destination.c_str(), port_, request_, sizeof request_, 0);
        }
        if (sent >= 0) {
            ++reached;
            continue;
        }
        // Saved at once, since the parsing and logging below may overwrite errno.
        const int error = errno;
        in_addr to{};
        parseIPv4(destination.c_str(), &to);
        if (IN_MULTICAST(ntohl(to.s_addr))) {
            netLog(kTag, "group send error -- %d --  err str : %s", error, strerror(error));
        } else if (to.s_addr == INADDR_BROADCAST) {
            netLog(kTag, "broad send error");
        } else {
            netLog(kTag, "subnet broadcast send error -- %d --  err str : %s", error,
                   strerror(error));
        }
    }
    return reached;
}

bool LanSearchIndepHandler::openSocketLocked() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        netLog(kTag, "socket error");
        return false;
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        netLog(kTag, "set socket error...");
        close(fd);
        return false;
    }
    // The time-out ends the reading of a pass's replies.
    const int64_t timeoutUs = realWaitUs(kReceiveTimeoutUs);
    // Split into whole seconds and the remainder: 100,000 us gives 0 s and 100,000 us, and
    // 1,500,000 would give 1 s and 500,000 us.
    timeval timeout{static_cast<time_t>(timeoutUs / 1'000'000),
                    static_cast<suseconds_t>(timeoutUs % 1'000'000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        netLog(kTag, "setsockopt failed: %s", strerror(errno));
    }
    // Stored only after setup, so a failed attempt leaves socket_ at -1 and the next start() tries
    // again. Once open, the socket serves later searches too.
    socket_ = fd;
    return true;
}

void LanSearchIndepHandler::onStart(int32_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    // The duration counts from the delivery of the message, not from the call to start().
    startTimeUs_ = ALooper::GetNowUs();
    if (logPrint()) MIR_LOGD(kTag, "onStart");
    if (socket_ >= 0) {
        post(kWhatSearching, generation, 0);
        return;
    }
    if (!openSocketLocked()) {
        // A search without a socket still ends with onSearchFinish(), just with no devices before
        // it.
        post(kWhatFinish, generation, kErrorFinishDelayUs);
        return;
    }
    post(kWhatSearching, generation, 0);
    if (logPrint()) MIR_LOGD(kTag, "onStart end");
}

void LanSearchIndepHandler::onSearching2(int32_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_ || !running_) return;
    }
    for (const std::string& destination : destinations_) {
        in_addr to{};
        // Unreachable destinations are normal on a host with few networks.
        if (parseIPv4(destination.c_str(), &to)) {
            writeSocket(socket_, makeSockaddr(to, port_), request_, sizeof request_);
        }
    }
    pollfd readable{socket_, POLLIN, 0};
    int n;
    do {
        // An interrupted poll starts its full wait again.
        n = poll(&readable, 1, static_cast<int>(realWaitMs(kReplyWaitUs)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A failed wait ends the search early, but the devices found so far are still reported.
        reportTable(generation);
        post(kWhatFinish, generation, kFailedWaitFinishDelayUs);
        return;
    }
    if (n > 0) readReplies(generation);

    bool timeLeft;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return;
        // Checked after the pass, so even a duration of 1 ms gets one full pass. With 3 s and no
        // replies, passes start at 0, 1.6 and 3.2 s and are checked at 0.5, 2.1 and 3.7 s: the
        // third is the last.
        timeLeft = ALooper::GetNowUs() - startTimeUs_ < durationUs_;
    }
    if (timeLeft) {
        post(kWhatSearching, generation, kPassPeriodUs);
        return;
    }
    reportTable(generation);
    // running_ stays true until onFinish() runs, so a start() made in between returns 1.
    post(kWhatFinish, generation, kErrorFinishDelayUs);
}

void LanSearchIndepHandler::readReplies(int32_t generation) {
    // Until the receive time-out passes without a reply, or the search is
    // stopped meanwhile.
    while (isCurrent(generation)) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // recvfrom() cuts a datagram longer than receive_ and discards the rest.
        ssize_t n = recvfrom(socket_, receive_, sizeof receive_, 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        // Normally the receive time-out, meaning the replies have run dry; other errors end the
        // reading in the same way.
        if (n < 0) return;
        if (n == 0) continue;  // an empty datagram is no reply, and no end either
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        parse(address, receive_, static_cast<size_t>(n), generation);
    }
}

void LanSearchIndepHandler::parse(const char* address, const uint8_t* data, size_t length,
                                  int32_t generation) {
    ZelHeader header;
    if (!decodeZelHeader(data, length, &header)) return;
    if (!isLanSearchReplyHeader(header)) {
        // Also reached with the right command but a wrong body length, so the logged type can be
        // a008, as for the test's reply that gives 60 instead of 68.
        netLog(kTag, "unknow pkt type = %x", header.command);
        return;
    }
    LanSearchReply reply;
    if (!parseLanSearchReply(data, length, &reply)) {
        netLog(kTag, "short search reply (%zu bytes) from %s", length, address);
        return;
    }
    // Entries are replaced, not changed in place: a listener may keep the
    // device it was given.
    sp<LanDevice> device = new LanDevice();
    device->setParams(address, reply.udpPort, reply.tcpPort);
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compared under the same lock as the insertion: a reply read for a stopped search must
        // not enter the table of the one that followed.
        if (generation != generation_) return;
        // try_emplace() leaves an existing entry alone and reports added as false; the next line
        // then puts the latest reply in its place. Only a first sighting reaches onSearched2().
        auto [entry, added] = table_.try_emplace(reply.deviceId, device);
        if (!added) entry->second = device;
        tell = added && running_;
    }
    if (tell && listener_ != nullptr) listener_->onSearched2(reply.deviceId, device);
}

void LanSearchIndepHandler::reportTable(int32_t generation) {
    Table table;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_ || !running_) return;
        // A copy lets the listener run without the mutex. Its references keep the devices alive,
        // and it has the map's order, by device id.
        table.assign(table_.begin(), table_.end());
    }
    for (const auto& [id, device] : table) {
        // A listener may stop the search from one of these calls.
        if (!isCurrent(generation)) return;
        if (listener_ != nullptr) listener_->onSearched(id.c_str(), device);
    }
}

void LanSearchIndepHandler::onFinish(int32_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return;
        // Cleared before the callback, so that a listener can start the next search from
        // onSearchFinish() and get 0 rather than 1.
        running_ = false;
    }
    if (listener_ != nullptr) listener_->onSearchFinish();
    if (logPrint()) MIR_LOGD(kTag, "onSearchFinish");
}

}  // namespace mirado
