/*
 * Builds connected SCT sockets on loopback and supplies the test data to send over them.
 * ConnectPair opens a listener and a client, each over its own UDP socket, then connects and
 * accepts; ClosePair undoes it all. Pattern makes bytes that a receiver can compute again and
 * compare with what RecvMessage returns.
 */
#include "relay/net/sct/test_support/sct_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "relay/net/sct/sct.h"

namespace sct_test {

int BoundUdpSocket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still 0, so the kernel picks one; getsockname then writes the chosen port
    // back into a.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

SctEnd OpenListener(int backlog) {
    SctEnd e;
    e.udp = BoundUdpSocket(&e.port);
    e.id = SCTOpen();
    if (e.udp < 0 || e.id <= 0 || SCTSetOption(e.id, SCT_OPT_PACKET_SIZE, 1400) != 1 ||
        SCTBind(e.id, e.udp) != 1 || SCTListen(e.id, backlog) != 1) {
        // CloseEnd copes with a half-made end and sets id to 0, the failure mark that ConnectPair
        // tests.
        CloseEnd(e);
    }
    return e;
}

SctEnd OpenClient(int sendBufferBytes) {
    SctEnd e;
    e.udp = BoundUdpSocket(&e.port);
    e.id = SCTOpen();
    if (e.udp < 0 || e.id <= 0 || SCTSetOption(e.id, SCT_OPT_PACKET_SIZE, 1400) != 1 ||
        (sendBufferBytes > 0 && SCTSetOption(e.id, SCT_OPT_SEND_BUFFER, sendBufferBytes) != 1) ||
        SCTBind(e.id, e.udp) != 1) {
        CloseEnd(e);
    }
    return e;
}

void CloseEnd(SctEnd& end) {
    if (end.id > 0) SCTClose(&end.id);
    end.id = 0;
    if (end.udp >= 0) close(end.udp);
    end.udp = -1;
}

// A failed pair still holds whatever was opened, so the caller must run ClosePair on it too.
// Connect and accept run one after the other and each get the full timeoutMs.
SctPair ConnectPair(int sendBufferBytes, uint16_t viaPort, int timeoutMs) {
    SctPair p;
    p.listener = OpenListener();
    p.client = OpenClient(sendBufferBytes);
    if (p.listener.id == 0 || p.client.id == 0) return p;
    if (sendBufferBytes > 0) SCTSetOption(p.listener.id, SCT_OPT_SEND_BUFFER, sendBufferBytes);
    int target = viaPort ? viaPort : p.listener.port;
    if (SCTConnectTimeOut(p.client.id, "127.0.0.1", target, timeoutMs) != 1) return p;
    p.accepted = SCTAcceptTimeOut(p.listener.id, nullptr, nullptr, timeoutMs);
    if (p.accepted < 0) p.accepted = 0;
    return p;
}

void ClosePair(SctPair& pair) {
    if (pair.accepted > 0) SCTClose(&pair.accepted);
    CloseEnd(pair.client);
    CloseEnd(pair.listener);
}

std::vector<uint8_t> Pattern(uint64_t index, size_t len) {
    std::vector<uint8_t> out(len);
    // Index and length both enter the seed, so equal arguments give equal bytes. The 1 keeps index
    // 0 with length 0 from seeding zero, a state these shifts and xors could never leave.
    uint64_t x = index * 0x9E3779B97F4A7C15ull + len + 1;
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

std::vector<uint8_t> RecvMessage(int id, int timeoutMs) {
    std::vector<uint8_t> out(2 << 20);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return {};
        // Waits in slices: with 5000 ms left the call gets 1070, with 30 left it gets 100, so the
        // total can run slightly past timeoutMs. A negative result tries again until the deadline;
        // 0 ends at once with an empty vector.
        int n =
            SCTRecvTimeOut(id, out.data(), static_cast<int>(out.size()), std::min(left, 1000) + 70);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        if (n == 0) return {};
    }
}

}  // namespace sct_test
