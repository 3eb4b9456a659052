/*
 * Relays datagrams between a client and a server while losing, copying and delaying some of them.
 * Start opens one socket for each side and launches Run, which reads both in turn and passes each
 * datagram to admit. That drops it, delivers it at once or puts it in a queue ordered by due time,
 * which Run empties on each pass. The queue and the client's address belong to the relay thread
 * alone; other threads see its progress through atomic counters.
 */
#include "relay/net/sct/test_support/lossy_udp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <queue>
#include <random>
#include <vector>

namespace sct_test {

namespace {
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int LoopbackSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Held {
    int64_t dueUs;
    uint64_t order;
    bool toServer;
    std::vector<uint8_t> bytes;
    // Used with std::greater, this puts the earliest due datagram on top of the queue; equal times
    // leave in order of arrival.
    bool operator>(const Held& o) const {
        return dueUs != o.dueUs ? dueUs > o.dueUs : order > o.order;
    }
};
}  // namespace

LossyUdpProxy::~LossyUdpProxy() {
    Stop();
}

bool LossyUdpProxy::Start(uint16_t serverPort, const ImpairOptions& options) {
    options_ = options;
    clientSide_ = LoopbackSocket();
    serverSide_ = LoopbackSocket();
    // After a failure here or at connect, the sockets stay open until Stop or the destructor
    // closes them.
    if (clientSide_ < 0 || serverSide_ < 0) return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort);
    // Connecting a UDP socket sends nothing: it fixes the address send uses and makes the kernel
    // discard datagrams from other senders.
    if (connect(serverSide_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        return false;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(clientSide_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void LossyUdpProxy::Stop() {
    stop_ = true;
    // Join before closing, so Run never polls a closed descriptor. Its poll lasts at most 20 ms,
    // so it soon sees stop_.
    if (thread_.joinable()) thread_.join();
    if (clientSide_ >= 0) close(clientSide_);
    if (serverSide_ >= 0) close(serverSide_);
    clientSide_ = serverSide_ = -1;
}

ProxyCounts LossyUdpProxy::counts() const {
    return {forwarded_.load(), dropped_.load(), duplicated_.load(), reordered_.load()};
}

void LossyUdpProxy::Run() {
    std::mt19937_64 rng(options_.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held;
    uint64_t order = 0;
    sockaddr_in client{};
    bool haveClient = false;
    std::vector<uint8_t> buf(65536);

    auto deliver = [&](const Held& h) {
        if (h.toServer) {
            send(serverSide_, h.bytes.data(), h.bytes.size(), MSG_DONTWAIT);
        } else if (haveClient) {
            sendto(clientSide_, h.bytes.data(), h.bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&client), sizeof client);
        }
        ++forwarded_;
    };
    auto admit = [&](bool toServer, const uint8_t* data, size_t len) {
        bool mayDrop = !options_.dropOnlyDataToServer || (toServer && len > 0 && !(data[0] & 0x80));
        // The draw is made even when mayDrop is false, so an exempt datagram still uses up a
        // number of the seeded sequence.
        if (chance(rng) < options_.drop && mayDrop) {
            ++dropped_;
            return;
        }
        int copies = chance(rng) < options_.duplicate ? 2 : 1;
        if (copies == 2) ++duplicated_;
        int64_t due = NowUs() + options_.delayUs;
        if (chance(rng) < options_.reorder) {
            // Both copies of a duplicate share this time. With delayUs 0 and reorderDelayUs 3000
            // the datagram leaves 3 ms late, and undelayed ones arriving meanwhile overtake it.
            due += options_.reorderDelayUs;
            ++reordered_;
        }
        for (int i = 0; i < copies; ++i) {
            Held h{due, order++, toServer, std::vector<uint8_t>(data, data + len)};
            // Direct delivery needs an empty queue; otherwise this datagram could pass one that
            // was due earlier.
            if (h.dueUs <= NowUs() && held.empty()) {
                deliver(h);
            } else {
                held.push(std::move(h));
            }
        }
    };

    while (!stop_) {
        int timeoutMs = 20;
        if (!held.empty()) {
            int64_t wait = held.top().dueUs - NowUs();
            // Rounded up to whole milliseconds, so 2500 us waits 3 ms; rounding down would spin on
            // zero time-outs through the last fraction.
            timeoutMs =
                wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(20, (wait + 999) / 1000));
        }
        pollfd fds[2] = {{clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
        poll(fds, 2, timeoutMs);
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // At most 256 reads per side and pass, so a flood one way can't hold up the other side
            // or the queue.
            for (int n = 0; n < 256; ++n) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                ssize_t got = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (got < 0) break;
                if (i == 0) {
                    // Answers go to whoever sent last, so a client that changes its port is
                    // followed.
                    client = from;
                    haveClient = true;
                }
                admit(i == 0, buf.data(), static_cast<size_t>(got));
            }
        }
        int64_t now = NowUs();
        while (!held.empty() && held.top().dueUs <= now) {
            deliver(held.top());
            held.pop();
        }
        timespec cpu;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        cpuNs_ = int64_t{cpu.tv_sec} * 1000000000 + cpu.tv_nsec;
    }
}

}  // namespace sct_test
