/*
 * Manages the lifetimes of sockets, port records and packet buffers, along with the clock and the
 * process-wide globals. NewSocket enters a socket in the table, RegisterPort ties it to a port
 * record shared by use count, and FreeSocket gives back the port, the buffers and the descriptor.
 * FreeSocket leaves the table entry alone, so removing that is up to the caller.
 */
#include "relay/net/sct/sct_state.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "relay/foundation/clock.h"
#include "relay/net/sct/sct_log.h"
#include "relay/net/sct/sct_random.h"

namespace sct {

Nanos Now() {
    return mirado::GetClock().nowUs() * 1000;
}

std::chrono::nanoseconds RealWait(Nanos clockNs) {
    return std::chrono::nanoseconds(std::max<int64_t>(1, mirado::GetClock().realWaitNs(clockNs)));
}

Globals& G() {
    static Globals* globals = new Globals;
    return *globals;
}

void NotifyCallers() {
    G().callerCv.notify_all();
}

void EnterClosing(Socket& s) {
    // Waiters are woken only on a real change; a socket past the open states keeps its state.
    if (s.state <= SCT_STATE_OPEN_LAST) {
        s.state = SCT_STATE_CLOSING;
        NotifyCallers();
    }
}

SCTState* Running() {
    SCTState* st = G().state;
    return st && st->running ? st : nullptr;
}

BufferPtr PacketPool::Take() {
    Globals& g = G();
    // Checked before the pool, so the test hook fails pooled takes as well: 2 allows two takes and
    // then fails each later one, while -1 never fails.
    if (g.allocFailAfter == 0) return nullptr;
    if (g.allocFailAfter > 0) --g.allocFailAfter;
    if (!free_.empty()) {
        // Taking the most recently returned buffer lets the surplus at the front grow old enough
        // for FreeIdle to release.
        BufferPtr b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    return BufferPtr(new (std::nothrow) PacketBuffer);
}

void PacketPool::Give(BufferPtr buffer, Nanos now) {
    if (!buffer) return;
    buffer->returnedAt = now;
    try {
        free_.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // The buffer is freed instead of pooled.
    }
}

void PacketPool::FreeIdle(Nanos now, Nanos olderThan) {
    std::erase_if(free_, [&](const BufferPtr& b) { return now - b->returnedAt > olderThan; });
}

Port::~Port() {
    if (fd >= 0) close(fd);
}

bool LossList::Insert(int32_t seq) {
    // A number already listed counts as success even when the list is full, so false means only
    // that a new one found no room.
    if (members_.count(seq)) return true;
    if (order_.size() >= kCapacity) return false;
    order_.push_back(seq);
    members_.insert(seq);
    return true;
}

void LossList::PopFront() {
    // The set entry goes first because its key is read from the front of the queue. The list must
    // not be empty.
    members_.erase(order_.front());
    order_.pop_front();
}

void LossList::Clear() {
    order_.clear();
    members_.clear();
}

std::shared_ptr<Socket> FindSocket(SCTState& st, int id) {
    auto it = st.sockets.find(id);
    return it == st.sockets.end() ? nullptr : it->second;
}

std::shared_ptr<Socket> NewSocket(SCTState& st) {
    std::shared_ptr<Socket> s(new (std::nothrow) Socket);
    if (!s) {
        SCT_ERROR_LINE("memery alloc error!");
        return nullptr;
    }
    int id;
    do {
        id = RandomPositive31();
    } while (st.sockets.count(id));
    s->id = id;
    s->created = Now();
    s->lastReceive = s->created;
    st.sockets[id] = s;
    return s;
}

bool RegisterPort(SCTState& st, Socket& s) {
    if (s.port) return true;
    struct stat identity {};
    if (fstat(s.fd, &identity) != 0) return false;
    auto [begin, end] = st.ports.equal_range(s.localPort);
    for (auto it = begin; it != end; ++it) {
        // Duplicated descriptors of one UDP socket share device and inode, so this finds an
        // existing record even though the descriptor numbers differ.
        if (it->second->device == identity.st_dev && it->second->inode == identity.st_ino) {
            s.port = it->second;
            ++s.port->useCount;
            return true;
        }
    }
    std::shared_ptr<Port> port(new (std::nothrow) Port);
    // The record gets its own descriptor, so it stays readable after FreeSocket closes the one of
    // the socket that created it.
    int fd = port ? fcntl(s.fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        SCT_ERROR_LINE("memery alloc error!");
        return false;
    }
    port->fd = fd;
    port->localPort = s.localPort;
    port->device = identity.st_dev;
    port->inode = identity.st_ino;
    port->useCount = 1;
    st.ports.emplace(s.localPort, port);
    s.port = port;
    uint64_t one = 1;
    if (write(st.wakeFd, &one, sizeof one) < 0) {
        // The receive thread picks the port up on its next 100 ms round.
    }
    return true;
}

void ReleasePort(SCTState& st, Socket& s) {
    if (!s.port) return;
    // The local pointer keeps the record alive while it is erased from the map and its fields are
    // still being read.
    std::shared_ptr<Port> port = std::move(s.port);
    if (port->listenerId == s.id) port->listenerId = 0;
    if (--port->useCount <= 0) {
        port->removed = true;
        auto [begin, end] = st.ports.equal_range(port->localPort);
        for (auto it = begin; it != end; ++it) {
            if (it->second == port) {
                st.ports.erase(it);
                break;
            }
        }
    }
}

void FreeSocket(SCTState& st, Socket& s) {
    // A repeated call does nothing more: the port pointer is empty, the queue is cleared, Give
    // ignores null buffers and fd is -1.
    ReleasePort(st, s);
    Nanos now = Now();
    for (OutPacket& p : s.sendQueue) st.pool.Give(std::move(p.buffer), now);
    s.sendQueue.clear();
    for (InPacket& p : s.receive) st.pool.Give(std::move(p.buffer), now);
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
}

}  // namespace sct
