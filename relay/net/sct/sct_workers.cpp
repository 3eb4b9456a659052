// startup, cleanup and the three worker threads: receive (reads the UDP
// ports), send (paces data packets) and patrol (timers every 100 ms).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/settings.h"
#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_log.h"
#include "relay/net/sct/sct_random.h"
#include "relay/net/sct/sct_state.h"

namespace sct {

namespace {

constexpr Nanos kPatrolPeriod = 100 * kMs;
constexpr Nanos kIdleSendWait = 300 * kMs;
constexpr Nanos kTrashDelay = 2000 * kMs;
constexpr Nanos kIdleBufferLifetime = 30000 * kMs;
constexpr int kReceivePollMs = 100;
constexpr int kDrainLimit = 1024;

// A day: longer periods only mean "never", and the nanoseconds stay far
// from overflowing.
constexpr long long kLongestPeriodMs = 24LL * 3600 * 1000;

// A period in milliseconds; the built-in value is the one Settings holds.
Nanos SettingMs(const char* name, Nanos fallback) {
    const long long ms = brevalt::settingInt(name, fallback / kMs, 1, kLongestPeriodMs);
    return static_cast<Nanos>(ms) * kMs;
}

// Reads what is waiting on one UDP socket, without waiting, at most
// kDrainLimit datagrams so one busy port cannot starve the others.
void DrainPort(SCTState& st, Port& port, Nanos now) {
    for (int i = 0; i < kDrainLimit && !port.removed; ++i) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n =
            recvfrom(port.fd, st.scratch.data(), st.scratch.size(), MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;
        // MSG_TRUNC reports the datagram's real size: anything above our
        // buffer is kept only as a (cut) foreign datagram, never parsed.
        size_t real = static_cast<size_t>(n);
        size_t stored = std::min(real, st.scratch.size());
        if (real > stored) {
            if (port.foreign.size() < kMaxForeignDatagrams) {
                ForeignDatagram f;
                f.bytes.assign(st.scratch.begin(), st.scratch.begin() + static_cast<long>(stored));
                f.from = from;
                port.foreign.push_back(std::move(f));
            }
            continue;
        }
        OnDatagram(st, port, st.scratch.data(), stored, from, now);
    }
}

// Waits (lock released) for any port to become readable, then routes what
// arrived. The eventfd wakes it when a new port is registered.
void ReceiveWorker() {
    Globals& g = G();
    std::unique_lock<GlobalLock> hold(g.lock);
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<pollfd> fds;
    while (SCTState* st = Running()) {
        ports.clear();
        fds.clear();
        fds.push_back({st->wakeFd, POLLIN, 0});
        for (auto& [number, port] : st->ports) {
            ports.push_back(port);
            fds.push_back({port->fd, POLLIN, 0});
        }
        int wakeFd = st->wakeFd;
        hold.unlock();
        int ready = poll(fds.data(), fds.size(), kReceivePollMs);
        hold.lock();
        st = Running();
        if (!st) break;
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(wakeFd, &count, sizeof count) < 0) {
                // Nothing to clear.
            }
        }
        Nanos now = Now();
        for (size_t i = 0; i < ports.size(); ++i) {
            if (fds[i + 1].revents & (POLLIN | POLLERR)) DrainPort(*st, *ports[i], now);
        }
    }
}

// Sleeps (lock released) until the earliest socket is due to send, or a call
// or the engine wakes it, then runs the sender step of every due socket.
void SendWorker() {
    Globals& g = G();
    std::unique_lock<GlobalLock> hold(g.lock);
    while (SCTState* st = Running()) {
        Nanos earliest = kNever;
        for (auto& [id, s] : st->sockets) earliest = std::min(earliest, s->nextSendTime);
        Nanos now = Now();
        if (earliest == kNever) {
            g.sendCv.wait_for(hold, RealWait(kIdleSendWait));
        } else if (earliest > now) {
            g.sendCv.wait_for(hold, RealWait(earliest - now));
        }
        st = Running();
        if (!st) break;
        now = Now();
        // Serve every due socket, earliest first, until none is due.
        for (int rounds = 0; rounds < 4096; ++rounds) {
            Socket* due = nullptr;
            for (auto& [id, s] : st->sockets) {
                if (s->nextSendTime <= now && (!due || s->nextSendTime < due->nextSendTime))
                    due = s.get();
            }
            if (!due) break;
            int result = SendStep(*st, *due, now);
            ApplySendResult(*due, result, now);
        }
    }
}

void MoveToTrash(SCTState& st, const std::shared_ptr<Socket>& s, Nanos now) {
    ReleasePort(st, *s);
    st.sockets.erase(s->id);
    st.trash.emplace_back(s, now);
}

// The timer step of every socket every 100 ms of the installed clock, then
// the trash (once a second) and the idle pool buffers (every third second).
void PatrolWorker() {
    Globals& g = G();
    std::unique_lock<GlobalLock> hold(g.lock);
    Nanos next = Now();
    uint64_t round = 0;
    std::vector<std::shared_ptr<Socket>> sockets;
    while (Running()) {
        next += kPatrolPeriod;
        Nanos now = Now();
        if (next < now - kPatrolPeriod)
            next = now + kPatrolPeriod;  // fell behind: no burst of steps
        while (Running() && (now = Now()) < next) {
            g.patrolCv.wait_for(hold, RealWait(next - now));
        }
        SCTState* st = Running();
        if (!st) break;
        now = Now();
        sockets.clear();
        for (auto& [id, s] : st->sockets) sockets.push_back(s);
        for (auto& s : sockets) {
            Patrol(*st, *s, now);
            if (s->state == SCT_STATE_CLOSED && s->closedByApp) MoveToTrash(*st, s, now);
        }
        ++round;
        if (round % 10 == 0) {
            std::erase_if(st->trash, [&](auto& entry) {
                if (now - entry.second <= kTrashDelay) return false;
                FreeSocket(*st, *entry.first);
                return true;
            });
        }
        if (round % 30 == 0) st->pool.FreeIdle(now, kIdleBufferLifetime);
    }
}

int Start() {
    Globals& g = G();
    std::lock_guard<std::mutex> life(g.lifecycle);
    std::lock_guard<GlobalLock> hold(g.lock);
    if (g.state) return 1;
    SCTState* st = new (std::nothrow) SCTState;
    if (!st) return 0;
    st->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st->wakeFd < 0) {
        delete st;
        return 0;
    }
    const Settings defaults;
    st->settings.keepAlive = SettingMs("BREVALT_SCT_KEEPALIVE_MS", defaults.keepAlive);
    st->settings.peerSilence = SettingMs("BREVALT_SCT_PEER_SILENCE_MS", defaults.peerSilence);
    st->cookieKey = Random64();
    g.allocFailAfter = -1;
    st->running = true;
    g.state = st;
    st->receiveThread = std::thread(ReceiveWorker);
    st->sendThread = std::thread(SendWorker);
    st->patrolThread = std::thread(PatrolWorker);
    return 1;
}

int Stop() {
    Globals& g = G();
    std::lock_guard<std::mutex> life(g.lifecycle);
    SCTState* st;
    {
        std::lock_guard<GlobalLock> hold(g.lock);
        st = g.state;
        if (!st || !st->running) return 1;
        st->running = false;
        uint64_t one = 1;
        if (write(st->wakeFd, &one, sizeof one) < 0) {
            // The receive thread's poll ends within 100 ms anyway.
        }
    }
    g.sendCv.notify_all();
    g.patrolCv.notify_all();
    g.callerCv.notify_all();
    st->receiveThread.join();
    st->sendThread.join();
    st->patrolThread.join();
    std::lock_guard<GlobalLock> hold(g.lock);
    Nanos now = Now();
    for (auto& [id, s] : st->sockets) st->trash.emplace_back(s, now);
    st->sockets.clear();
    for (auto& entry : st->trash) FreeSocket(*st, *entry.first);
    st->trash.clear();
    st->ports.clear();
    st->pool.FreeAll();
    close(st->wakeFd);
    g.state = nullptr;
    delete st;
    g.callerCv.notify_all();
    return 1;
}

}  // namespace

}  // namespace sct

int SCTGlobalOperate(int kind, SCTState** out) {
    switch (kind) {
        case 10:
            return sct::Start();
        case 12:
            return sct::Stop();
        case 11: {
            std::lock_guard<sct::GlobalLock> hold(sct::G().lock);
            SCTState* st = sct::Running();
            if (out) *out = st;
            return st ? 1 : 0;
        }
        default:
            return 0;
    }
}

int startup() {
    SCTGlobalOperate(10, nullptr);
    return 1;
}

int cleanup() {
    SCTGlobalOperate(12, nullptr);
    return 1;
}
