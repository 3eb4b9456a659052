/*
 * Answers LAN search datagrams on loopback from a background thread. The constructor binds the
 * socket and starts the thread; the thread checks each datagram's header and sends one reply per
 * id in the set, which tests change under a lock while it runs.
 */
#include "relay/p2p/test_support/lan_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace mirado {

namespace {
void putU16(uint8_t* at, uint16_t value) {
    // Low byte first whatever the host's order: 0xA008 becomes 08 A0.
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}
}  // namespace

LanResponder::LanResponder() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&LanResponder::run, this);
}

LanResponder::~LanResponder() {
    // The thread sees the flag after at most about one 20 ms poll, and it is joined before the
    // socket it uses is closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
}

void LanResponder::add(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    ids_.insert(id);
}

void LanResponder::remove(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    ids_.erase(id);
}

void LanResponder::run() {
    uint8_t request[512];
    while (!stop_) {
        pollfd fd{socket_, POLLIN, 0};
        if (poll(&fd, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = recvfrom(socket_, request, sizeof request, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A request: u16 0xA007, u16 32, a 32-byte id (all zero: anyone).
        if (got != 36 || request[0] != 0x07 || request[1] != 0xA0 || request[2] != 32 ||
            request[3] != 0)
            continue;
        // Counted even when no device is present. The requested id is not looked at, so a request
        // naming one device gets replies for all.
        ++requests_;
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Working on a copy keeps the lock free during the sends; a removal made meanwhile
            // takes effect from the next request.
            ids.assign(ids_.begin(), ids_.end());
        }
        for (const std::string& id : ids) {
            // A reply: u16 0xA008, u16 68, id[32], u16 UDP port, u16 TCP
            // port, 32 bytes of zero.
            uint8_t reply[72] = {};
            putU16(reply, 0xA008);
            // 68 is the size after this 4-byte header: 32 + 2 + 2 + 32, making 72 in total.
            putU16(reply + 2, 68);
            // A shorter id is padded by the zeros already in the buffer, a longer one is cut at 32
            // bytes.
            memcpy(reply + 4, id.data(), id.size() < 32 ? id.size() : 32);
            putU16(reply + 36, 32108);
            putU16(reply + 38, 34567);
            sendto(socket_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }
}

}  // namespace mirado
