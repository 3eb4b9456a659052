// The SCT calls: results before start-up and for unknown ids, binding rules,
// options, partial reads, time-outs, foreign datagrams, the message cap,
// all-or-nothing queueing, descriptor ownership, clean-up under running
// calls, and the global lock taken only through its wrapper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "common/test_support/wait_until.h"
#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/sct_util.h"
#include "relay/net/sct/sct_wire.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using sct_test::ConnectPair;
using sct_test::Pattern;

// Truncated to whole milliseconds on a clock that cannot be set back. An interval of 39.9 ms reads
// as 39, so the lower bounds in these tests carry some slack.
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Returns void because the fatal ASSERT macros need a function that returns nothing. A failed
// ASSERT leaves only this helper: the test is marked as failed, but its body runs on.
void SendFrom(int udp, uint16_t toPort, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    ASSERT_EQ(
        sendto(udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
}

// Returns once the client's worker has taken every datagram that reached its
// port before the call: a message the peer sends now lands behind them.
void afterEarlierDatagrams(const sct_test::SctPair& pair) {
    const uint8_t byte = 0x5a;
    // The byte arrives on the same UDP port as the earlier datagrams, so its delivery shows that
    // the worker has got past them. Reading it here also leaves no extra message for the test to
    // trip over.
    ASSERT_EQ(SCTSend(pair.accepted, &byte, 1), 1);
    EXPECT_EQ(sct_test::RecvMessage(pair.client.id, 5000), std::vector<uint8_t>{byte});
}

TEST(SctLockTest, CallsAndWorkersTakeTheGlobalLockThroughTheWrapper) {
    // Two baselines taken before startup(): false counts takes by the whole process, true only
    // those of the calling thread. The test compares differences, so the absolute counts do not
    // matter.
    const SCTLockCounts allBefore = sct::sctLockCounts(false);
    const SCTLockCounts mineBefore = sct::sctLockCounts(true);
    startup();
    sct_test::SctEnd end = sct_test::OpenClient();
    ASSERT_GT(end.id, 0);
    int value = 0;
    char buf[16];
    sockaddr_in from{};
    // The results of the calls are ignored. Some run on a socket that is not connected, yet even
    // those have to go through the wrapper.
    const struct {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"SCTOpen", [] { SCTOpen(); }},
        {"SCTGetOption", [&] { SCTGetOption(end.id, SCT_OPT_STATE, &value); }},
        {"SCTSetOption", [&] { SCTSetOption(end.id, SCT_OPT_PACKET_SIZE, 1400); }},
        {"SCTSend", [&] { SCTSend(end.id, buf, 1); }},
        {"SCTRecv", [&] { SCTRecv(end.id, buf, sizeof buf); }},
        {"SCTRecvMsgByPort",
         [&] { SCTRecvMsgByPort(end.port, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from)); }},
        {"SCTCheckConnection", [] { SCTCheckConnection(htonl(INADDR_LOOPBACK), 1); }},
        {"SCTGlobalOperate 11", [] { SCTGlobalOperate(11, nullptr); }},
    };
    // The per-thread counts keep the running workers out of the difference. Equal takes and
    // releases mean that the call came back without holding the lock, even if it let go and took
    // it again on the way.
    for (const auto& c : calls) {
        const SCTLockCounts before = sct::sctLockCounts(true);
        c.call();
        const SCTLockCounts after = sct::sctLockCounts(true);
        EXPECT_GE(after.takes - before.takes, 1u) << c.name;
        EXPECT_EQ(after.takes - before.takes, after.releases - before.releases) << c.name;
    }
    sct_test::CloseEnd(end);
    // Has to come before the final counts: a worker still running could be between a take and its
    // release, and the totals would not match.
    cleanup();
    const SCTLockCounts all = sct::sctLockCounts(false);
    const SCTLockCounts mine = sct::sctLockCounts(true);
    // The worker threads took it too, and released all they took, their
    // waits included, before they ended.
    EXPECT_GT(all.takes - allBefore.takes, mine.takes - mineBefore.takes);
    EXPECT_EQ(all.takes - allBefore.takes, all.releases - allBefore.releases);
}

// A plain TEST, since the fixture below would call startup(). It relies on the tests that ran
// earlier in the process having stopped SCT again.
TEST(SctCallsBeforeStartTest, EveryCallFailsAtOnce) {
    EXPECT_EQ(SCTOpen(), 0);
    uint8_t b[8] = {};
    EXPECT_EQ(SCTSend(5, b, 8), 0);
    EXPECT_EQ(SCTRecv(5, b, 8), 0);
    // Starts at 7 so that the 0 checked below must have been written by the failing call.
    int out = 7;
    EXPECT_EQ(SCTGetOption(5, SCT_OPT_STATE, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(SCTRecvMsgByPort(1234, b, 8, nullptr), 0);
    int id = 5;
    EXPECT_FALSE(SCTClose(&id));
    // Stopping what was never started still counts as success.
    EXPECT_EQ(cleanup(), 1);
}

// Starts SCT afresh for each test and stops it afterwards, so no socket carries over. A fatal
// failure in SetUp skips the test body, and TearDown also runs after a body that an ASSERT ended
// early.
class SctCallsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(startup(), 1); }
    void TearDown() override { cleanup(); }
};

TEST_F(SctCallsTest, UnknownIdsAndOptions) {
    uint8_t b[8] = {};
    EXPECT_EQ(SCTSend(12345, b, 8), 0);
    int id = SCTOpen();
    ASSERT_GT(id, 0);
    int out = -1;
    // An option number that SCT does not serve: the call returns 0 and also overwrites the -1 with
    // 0.
    EXPECT_EQ(SCTGetOption(id, 2, &out), 0);
    EXPECT_EQ(out, 0);
    ASSERT_EQ(SCTGetOption(id, SCT_OPT_STATE, &out), 1);
    EXPECT_EQ(out, SCT_STATE_OPENED);
    ASSERT_EQ(SCTGetOption(id, SCT_OPT_SEND_BUFFER, &out), 1);
    EXPECT_EQ(out, 1432 * 21);
    // 30720 bytes is 21 packets: not above the floor.
    EXPECT_EQ(SCTSetOption(id, SCT_OPT_SEND_BUFFER, 30720), 0);
    // Sizes are cut down to whole packets of 1432 bytes: 32000 / 1432 is 22.3, so 22 packets or
    // 31504 bytes are kept. That is one packet above the present 21, hence accepted.
    EXPECT_EQ(SCTSetOption(id, SCT_OPT_SEND_BUFFER, 32000), 1);
    ASSERT_EQ(SCTGetOption(id, SCT_OPT_SEND_BUFFER, &out), 1);
    EXPECT_EQ(out, 1432 * 22);
    // The size has an upper limit too: 7000 packets, about 10 MB, are refused.
    EXPECT_EQ(SCTSetOption(id, SCT_OPT_SEND_BUFFER, 1432 * 7000), 0);
    // The state and the count of waiting messages can be read but not set.
    EXPECT_EQ(SCTSetOption(id, SCT_OPT_STATE, 31), 0);
    EXPECT_EQ(SCTSetOption(id, SCT_OPT_MESSAGES_WAITING, 1), 0);
    SCTClose(&id);

    id = SCTOpen();
    // Works only on a socket not yet connected. Lowering the packet size from 1490 to 1400 takes
    // the same 90 bytes off the payload, 1432 to 1342, and the send buffer is then counted in the
    // smaller packets.
    ASSERT_EQ(SCTSetOption(id, SCT_OPT_PACKET_SIZE, 1400), 1);
    ASSERT_EQ(SCTGetOption(id, SCT_OPT_PACKET_SIZE, &out), 1);
    EXPECT_EQ(out, 1400);
    ASSERT_EQ(SCTGetOption(id, SCT_OPT_SEND_BUFFER, &out), 1);
    EXPECT_EQ(out, 30866);  // 23 packets of 1342 bytes
    SCTClose(&id);

    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    // The same value was accepted above on a fresh socket, so the refusal comes from the
    // connection and not from the number.
    EXPECT_EQ(SCTSetOption(pair.client.id, SCT_OPT_PACKET_SIZE, 1400), 0);
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, PacketSizeRangeEndsAtTheDefault) {
    struct Case {
        int value;
        int accepted;
    };
    // The default (1490: the largest data packet is the largest datagram read)
    // is the top of the range, so a changed size can always be set back.
    const Case cases[] = {{200, 0},  {201, 1},  {1400, 1},  {1447, 1}, {1448, 1},
                          {1490, 1}, {1491, 0}, {65535, 0}, {-1, 0}};
    // A fresh socket for each case, so a value accepted earlier cannot pass for the default. The
    // pairs 200/201 and 1490/1491 sit on either side of the two limits.
    for (const Case& c : cases) {
        int id = SCTOpen();
        ASSERT_GT(id, 0);
        int before = 0;
        ASSERT_EQ(SCTGetOption(id, SCT_OPT_PACKET_SIZE, &before), 1);
        EXPECT_EQ(before, 1490);
        EXPECT_EQ(SCTSetOption(id, SCT_OPT_PACKET_SIZE, c.value), c.accepted) << c.value;
        int after = 0;
        ASSERT_EQ(SCTGetOption(id, SCT_OPT_PACKET_SIZE, &after), 1);
        // A refused value must leave the old size in force: 1491 returns 0 and the option still
        // reads 1490.
        EXPECT_EQ(after, c.accepted ? c.value : 1490) << c.value;
        SCTClose(&id);
    }
    int id = SCTOpen();
    ASSERT_EQ(SCTSetOption(id, SCT_OPT_PACKET_SIZE, 1400), 1);
    ASSERT_EQ(SCTSetOption(id, SCT_OPT_PACKET_SIZE, 1490), 1);
    SCTCounters c;
    ASSERT_EQ(SCTTestGetCounters(id, &c), 1);
    // The derived segment size has to follow the option back up. Had it stayed at the value for
    // 1400, it would be below 1476.
    EXPECT_EQ(c.mss, 1476);
    SCTClose(&id);
}

TEST_F(SctCallsTest, BindTakesOnlyABoundDatagramSocketOnce) {
    int id = SCTOpen();
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(SCTBind(id, tcp), -1);
    close(tcp);
    // The right type of socket, but without a local address, so there is no port that SCT could
    // file it under.
    int unbound = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(SCTBind(id, unbound), -1);
    close(unbound);
    uint16_t port = 0;
    int udp = sct_test::BoundUdpSocket(&port);
    EXPECT_EQ(SCTBind(id, udp), 1);
    // A second bind fails even with the same descriptor, and the state read below shows that the
    // first binding survives it.
    EXPECT_EQ(SCTBind(id, udp), -1);
    int state = 0;
    SCTGetOption(id, SCT_OPT_STATE, &state);
    EXPECT_EQ(state, SCT_STATE_BOUND);
    SCTClose(&id);
    // SCTClose does not take over the caller's descriptor, so the test closes its own.
    close(udp);
}

TEST_F(SctCallsTest, DescriptorZeroIsAUsableSocket) {
    // Standard input is set aside because the test needs number 0 for its socket. Zero is a valid
    // descriptor, and a check that took it for "no socket" would make the bind or the connect
    // fail.
    int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    uint16_t port = 0;
    int udp = sct_test::BoundUdpSocket(&port);
    ASSERT_EQ(dup2(udp, 0), 0);
    // The socket lives on through descriptor 0, now the only number the test holds for it.
    close(udp);
    sct_test::SctEnd listener = sct_test::OpenListener();
    int id = SCTOpen();
    ASSERT_EQ(SCTBind(id, 0), 1);
    EXPECT_EQ(SCTConnectTimeOut(id, "127.0.0.1", listener.port, 5000), 1);
    // Puts standard input back, which drops the test's last reference to the UDP socket while the
    // SCT socket is still open.
    dup2(savedStdin, 0);
    close(savedStdin);
    SCTClose(&id);
    sct_test::CloseEnd(listener);
}

// A UDP socket bound to 127.0.0.1:port (0: any free port) with SO_REUSEADDR,
// as the relay's own UDP sockets are made.
int ReusableUdpSocket(uint16_t* port) {
    // `port` is read and written: with 0 the kernel picks a port and getsockname reports it, so a
    // second call with the same variable asks for the same number. On failure the result is -1 and
    // `port` keeps its value.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Must be set before bind. On Linux two UDP sockets can share an address only if both have
    // this option, which the test below needs while the old socket is still held.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

TEST_F(SctCallsTest, ANewUdpSocketOnAPortStillInUseIsReadByItself) {
    // The first connection never gets an answer, so its record of the old
    // UDP socket stays while the owner closes that socket and binds a new one
    // to the same port number.
    uint16_t port = 0;
    int oldUdp = ReusableUdpSocket(&port);
    ASSERT_GE(oldUdp, 0);
    uint16_t silentPort = 0;
    int silent = sct_test::BoundUdpSocket(&silentPort);
    int first = SCTOpen();
    ASSERT_EQ(SCTBind(first, oldUdp), 1);
    // The silent socket is bound but never read, so no answer comes and this connection stays in
    // its connecting state.
    SCTConnectNoBlock(first, "127.0.0.1", silentPort);
    close(oldUdp);

    // `port` now holds the number the kernel chose for the first socket, so this one binds to the
    // same port.
    int newUdp = ReusableUdpSocket(&port);
    ASSERT_GE(newUdp, 0);
    sct_test::SctEnd listener = sct_test::OpenListener();
    int second = SCTOpen();
    ASSERT_EQ(SCTBind(second, newUdp), 1);
    // The handshake can finish only if the answers are read from the new socket. If SCT matched
    // sockets by port number alone, it would go on using the old one and this would time out.
    EXPECT_EQ(SCTConnectTimeOut(second, "127.0.0.1", listener.port, 5000), 1);
    int state = 0;
    ASSERT_EQ(SCTGetOption(first, SCT_OPT_STATE, &state), 1);
    // The first connection is still trying, so its record was indeed in place while the second one
    // connected.
    EXPECT_EQ(state, SCT_STATE_CONNECTING);
    SCTClose(&second);
    SCTClose(&first);
    close(newUdp);
    close(silent);
    sct_test::CloseEnd(listener);
}

TEST_F(SctCallsTest, TheOwnerMayCloseItsDescriptorsWhileTheConnectionRuns) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    close(pair.client.udp);
    close(pair.listener.udp);
    // The numbers are no longer the test's to close: -1 keeps ClosePair from closing a descriptor
    // that may by then belong to `other`.
    pair.client.udp = pair.listener.udp = -1;
    // Another socket may now take the numbers; SCT must keep its own.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> m = Pattern(3, 20000);
    ASSERT_EQ(SCTSendTimeOut(pair.client.id, m.data(), 20000, 5000), 20000);
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 5000), m);
    // The way back is tested as well, so that both ends have to send and receive after their
    // owner's descriptors are gone.
    ASSERT_EQ(SCTSendTimeOut(pair.accepted, m.data(), 20000, 5000), 20000);
    EXPECT_EQ(sct_test::RecvMessage(pair.client.id, 5000), m);
    close(other);
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, PartialReadsAndTimeOuts) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    std::vector<uint8_t> m = Pattern(1, 300);
    ASSERT_EQ(SCTSend(pair.client.id, m.data(), 300), 300);
    int waiting = 0;
    brevalt::waitUntil([&] {
        SCTGetOption(pair.accepted, SCT_OPT_MESSAGES_WAITING, &waiting);
        return waiting != 0;
    });
    // The option counts messages, not bytes: 300 bytes sent in one call are one message.
    ASSERT_EQ(waiting, 1);
    std::vector<uint8_t> got(300);
    // A buffer smaller than the message takes a part of it, and the next read goes on where this
    // one stopped. After three reads of 100 the message is used up, and a further read gives -1.
    EXPECT_EQ(SCTRecv(pair.accepted, got.data(), 100), 100);
    EXPECT_EQ(SCTRecv(pair.accepted, got.data() + 100, 100), 100);
    EXPECT_EQ(SCTRecv(pair.accepted, got.data() + 200, 100), 100);
    EXPECT_EQ(got, m);
    EXPECT_EQ(SCTRecv(pair.accepted, got.data(), 100), -1);
    EXPECT_EQ(SCTRecv(pair.accepted, nullptr, 100), -1);

    auto t = Clock::now();
    EXPECT_EQ(SCTRecvTimeOut(pair.accepted, got.data(), 100, 50), -1);
    // A time-out as short as 50 ms is not waited out: the call returns at once, and the bound of
    // 40 lies below 50 to tell the two apart.
    EXPECT_LT(MsSince(t), 40);
    t = Clock::now();
    EXPECT_EQ(SCTRecvTimeOut(pair.accepted, got.data(), 100, 200), -1);
    // A time-out of 200 ms does wait, though it may end somewhat early, hence 125 and not 200.
    EXPECT_GE(MsSince(t), 125);
    EXPECT_LT(MsSince(t), 1000);

    // A waiting receive returns as soon as the message is complete.
    std::thread late([&] {
        // Nothing marks a receive that has begun to wait: give it the time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SCTSend(pair.client.id, m.data(), 300);
    });
    t = Clock::now();
    EXPECT_EQ(SCTRecvTimeOut(pair.accepted, got.data(), 300, 5000), 300);
    // Includes the 100 ms before the send. Far below the 5000 ms time-out, so it was the message
    // that ended the wait.
    EXPECT_LT(MsSince(t), 2000);
    late.join();
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, SendLimitsAndTheMessageCap) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    uint8_t b[4] = {};
    EXPECT_EQ(SCTSend(pair.client.id, nullptr, 10), 0);
    // The two refusals differ: a null buffer gives 0, a length of zero gives -1.
    EXPECT_EQ(SCTSend(pair.client.id, b, 0), -1);
    const int payload = 1342;
    // One byte more than the largest message, so it would need one packet above the cap.
    std::vector<uint8_t> big(static_cast<size_t>(payload) * SCT_MAX_MESSAGE_PACKETS + 1);
    EXPECT_EQ(SCTSend(pair.client.id, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(SCTSend(pair.client.id, big.data(), SCT_MAX_MESSAGE_BYTES + 1), 0);
    // Now exactly at the cap. The message is taken whole although it is far larger than the send
    // buffer: a full queue holds back the next message, not the one that fills it.
    big.pop_back();
    ASSERT_EQ(SCTSendTimeOut(pair.client.id, big.data(), static_cast<int>(big.size()), 5000),
              static_cast<int>(big.size()));
    // The queue now holds far more than its limit: the next send waits.
    EXPECT_EQ(SCTSend(pair.client.id, b, 4), -1);
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 60000).size(), big.size());
    iovec parts[3] = {{big.data(), 1000}, {b, 4}, {big.data() + 1000, 2000}};
    // The three pieces go out as one message of 1000 + 4 + 2000 = 3004 bytes, and a single receive
    // returns them together.
    ASSERT_EQ(SCTDiscreteSendTimeOut(pair.client.id, parts, 3, 5000), 3004);
    std::vector<uint8_t> joined(3004);
    std::copy(big.begin(), big.begin() + 1000, joined.begin());
    std::copy(b, b + 4, joined.begin() + 1000);
    std::copy(big.begin() + 1000, big.begin() + 3000, joined.begin() + 1004);
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 5000), joined);
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, AMessageIsQueuedWholeOrNotAtAll) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    std::vector<uint8_t> m = Pattern(8, 1342 * 10);
    // The message needs ten buffers and the fifth one fails, so the send breaks off with part of
    // the message already built. The hook stays on for the scattered send below.
    SCTTestFailAllocationsAfter(4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SCTSend(pair.client.id, m.data(), static_cast<int>(m.size())), 0);
    iovec parts[2] = {{m.data(), 1342 * 5}, {m.data() + 1342 * 5, 1342 * 5}};
    EXPECT_EQ(SCTDiscreteSend(pair.client.id, parts, 2), 0);
    std::string lines = testing::internal::GetCapturedStdout();
    // Switches the failures off again; the sends further down need their buffers.
    SCTTestFailAllocationsAfter(-1);
    // Each call's own error line, named after the call.
    EXPECT_TRUE(std::regex_search(lines, std::regex(R"(\] SCTSend:\d+: alloc fail!\n)"))) << lines;
    EXPECT_TRUE(std::regex_search(
        lines, std::regex(R"(\] SCTDiscreteSend:\d+: SCTDiscreteSend:\d+ alloc memery error!\n)")))
        << lines;
    // Stamped with the hour of UTC + 8, whatever the machine's zone.
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(lines, stamp,
                                  std::regex(R"(\[(\d\d):\d\d:\d\d\.\d{6}\] \[[0-9a-f]+\] )")))
        << lines;
    time_t t = time(nullptr);
    tm utc;
    gmtime_r(&t, &utc);
    int hour = std::stoi(stamp[1].str());
    // The hour may turn between the log line and this check. A line written at 03:59 UTC is
    // stamped 11; checked at 04:00, the first test expects 12 and the second 11. The remainder
    // covers the passing of midnight.
    EXPECT_TRUE(hour == (utc.tm_hour + 8) % 24 || hour == (utc.tm_hour + 7) % 24) << lines;
    std::vector<uint8_t> small = Pattern(9, 10);
    ASSERT_EQ(SCTSend(pair.client.id, small.data(), 10), 10);
    ASSERT_EQ(SCTSend(pair.client.id, m.data(), static_cast<int>(m.size())),
              static_cast<int>(m.size()));
    // The small message comes first and the large one after it, so the two failed sends left no
    // packets in the queue.
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 5000), small);
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 5000), m);

    // Without buffers the receiver drops what arrives, logs, and recovers.
    std::vector<uint8_t> later = Pattern(10, 1342 * 23);
    // The 23 packets of the message use up the 23 allocations, so the receiving side, in the same
    // process, finds none left.
    SCTTestFailAllocationsAfter(23);  // exactly the sender's buffers
    ASSERT_EQ(SCTSend(pair.client.id, later.data(), 1342 * 23), 1342 * 23);
    // No event marks an arrival dropped for want of a buffer: the first
    // transmissions are given the time to land while buffers are short.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SCTTestFailAllocationsAfter(-1);
    // Only a resend can bring the dropped packets now, hence the longer limit of 10 seconds.
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 10000), later);
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, ForeignDatagramsAreHandedOnUntouched) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    uint16_t strangerPort = 0;
    int stranger = sct_test::BoundUdpSocket(&strangerPort);
    std::vector<std::vector<uint8_t>> sent;
    sent.push_back({1, 2, 3});
    sent.push_back(Pattern(1, 40));
    std::vector<uint8_t> ctrlLike(64, 0);
    ctrlLike[0] = 0x80;  // looks like a control packet for socket 0x01020304
    ctrlLike[12] = 1;
    ctrlLike[13] = 2;
    ctrlLike[14] = 3;
    ctrlLike[15] = 4;
    ctrlLike[20] = 0xaa;
    sent.push_back(ctrlLike);
    // The right socket id from the wrong sender is not ours either.
    std::vector<uint8_t> wrongSender(20, 0);
    // The top bit marks a control packet, and the word at offset 12 is the destination socket.
    // Here that socket exists, so only the sender's address can tell that the datagram is foreign.
    sct::PutWord(wrongSender.data(), 0x80010000u);
    sct::PutWord(wrongSender.data() + 12, static_cast<uint32_t>(pair.client.id));
    sent.push_back(wrongSender);
    sent.push_back(Pattern(2, 3000));  // above SCT's packet size
    for (auto& d : sent) SendFrom(stranger, pair.client.port, d);
    // Without this the reads below could come before the worker has queued the datagrams, and
    // would return -1.
    afterEarlierDatagrams(pair);
    std::vector<uint8_t> buf(4000);
    for (auto& d : sent) {
        sockaddr_in from{};
        // Datagrams come back one per call in order of arrival, whole and with the sender's
        // address, as if read from the UDP socket itself.
        int n = SCTRecvMsgByPort(pair.client.port, buf.data(), static_cast<int>(buf.size()),
                                 reinterpret_cast<sockaddr*>(&from));
        ASSERT_EQ(n, static_cast<int>(d.size()));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), d);
        EXPECT_EQ(ntohs(from.sin_port), strangerPort);
    }
    // The port is known but nothing is waiting, which gives -1. The next line asks for a port SCT
    // does not have, which gives 0.
    EXPECT_EQ(SCTRecvMsgByPort(pair.client.port, buf.data(), 10, nullptr), -1);
    EXPECT_EQ(SCTRecvMsgByPort(1, buf.data(), 10, nullptr), 0);

    // One datagram too many for the queue. Each has its own pattern, so the next read shows which
    // end of the queue was dropped.
    for (int i = 0; i < 101; ++i) SendFrom(stranger, pair.client.port, Pattern(100 + i, 40));
    afterEarlierDatagrams(pair);
    // A short buffer gets the first 10 of the 40 bytes. They belong to the first datagram sent, so
    // a full queue turns away newcomers and keeps what it has.
    EXPECT_EQ(SCTRecvMsgByPort(pair.client.port, buf.data(), 10, nullptr), 10);
    std::vector<uint8_t> oldest = Pattern(100, 40);
    oldest.resize(10);
    buf.resize(10);
    EXPECT_EQ(buf, oldest);
    buf.resize(4000);
    EXPECT_EQ(SCTRecvMsgByPort(pair.client.port, buf.data(), 0, nullptr), -1);
    // Starts at 1 for the datagram read above; the loop finds 99 more, so 100 of the 101 could be
    // read.
    int count = 1;
    while (SCTRecvMsgByPort(pair.client.port, buf.data(), 100, nullptr) > 0) ++count;
    EXPECT_EQ(count, 100);

    int state = 0;
    SCTGetOption(pair.client.id, SCT_OPT_STATE, &state);
    EXPECT_EQ(state, SCT_STATE_CONNECTED);
    close(stranger);
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, CheckConnectionAndClose) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    // The address is passed in network byte order but the port in host order. Either end of the
    // connection is found by its own port.
    EXPECT_EQ(SCTCheckConnection(htonl(INADDR_LOOPBACK), pair.listener.port), 1);
    EXPECT_EQ(SCTCheckConnection(htonl(INADDR_LOOPBACK), pair.client.port), 1);
    EXPECT_EQ(SCTCheckConnection(htonl(INADDR_LOOPBACK), 1), 0);
    // A copy, because SCTClose sets the id it is given to 0. The second close then sees 0 and
    // returns false.
    int id = pair.client.id;
    EXPECT_TRUE(SCTClose(&id));
    EXPECT_EQ(id, 0);
    EXPECT_FALSE(SCTClose(&id));
    sct_test::ClosePair(pair);
}

TEST_F(SctCallsTest, AConnectNobodyAnswersRepeatsItsRequestThenGivesUp) {
    uint16_t silentPort = 0;
    int silent = sct_test::BoundUdpSocket(&silentPort);
    sct_test::SctEnd client = sct_test::OpenClient();
    auto t = Clock::now();
    EXPECT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", silentPort, 1300), -1);
    // Slightly below the 1300 ms asked for, to allow for timer steps that end the wait a little
    // early.
    EXPECT_GE(MsSince(t), 1250);
    int state = 0;
    SCTGetOption(client.id, SCT_OPT_STATE, &state);
    EXPECT_EQ(state, SCT_STATE_CLOSED);
    int requests = 0;
    uint8_t b[2000];
    // Reads what has piled up without waiting: an empty socket gives -1 and ends the loop. A
    // request is 64 bytes, a header of 16 and a body of 48, so the offsets below start from 16.
    while (recv(silent, b, sizeof b, MSG_DONTWAIT) == 64) {
        EXPECT_EQ(sct::GetWord(b), 0x80000000u);
        // Destination 0 addresses the port's listener: the caller does not know any socket id of
        // the peer yet.
        EXPECT_EQ(sct::GetWord(b + 12), 0u);
        EXPECT_EQ(sct::GetWord(b + 16 + 20), 1u);  // first request
        EXPECT_EQ(static_cast<int>(sct::GetWord(b + 16 + 24)), client.id);
        ++requests;
    }
    // At least two shows that the request was repeated, and at most four that the repeats are
    // spaced out and not sent in a stream.
    EXPECT_GE(requests, 2);
    EXPECT_LE(requests, 4);
    close(silent);
    sct_test::CloseEnd(client);
}

TEST_F(SctCallsTest, CleanupWhileCallsWaitEndsThemSafely) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    // 99 stands for "not returned yet"; the checks at the end expect 0 or less from both calls.
    int recvResult = 99, sendResult = 99;
    std::thread reader([&] {
        std::vector<uint8_t> b(100);
        recvResult = SCTRecvTimeOut(pair.accepted, b.data(), 100, 10000);
    });
    std::thread writer([&] {
        // 700 packets fill the queue far past its limit, so the 10-byte send that follows has to
        // wait for room.
        std::vector<uint8_t> big(1342 * 700);
        SCTSend(pair.client.id, big.data(), static_cast<int>(big.size()));
        sendResult = SCTSendTimeOut(pair.client.id, big.data(), 10, 10000);
    });
    // Nothing marks a call that has begun to wait: give both the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t = Clock::now();
    cleanup();
    // Both threads are joined before their results are read, as the two plain ints have no other
    // protection.
    reader.join();
    writer.join();
    // Both calls were allowed 10 seconds, so an end within 3 shows that cleanup() woke them and
    // that they did not just time out.
    EXPECT_LT(MsSince(t), 3000);
    EXPECT_NE(recvResult, 99);
    EXPECT_LE(recvResult, 0);
    EXPECT_LE(sendResult, 0);
    // SCT must be usable again after such a stop. This start is matched by the cleanup() in
    // TearDown.
    ASSERT_EQ(startup(), 1);
    sct_test::SctPair again = ConnectPair();
    EXPECT_GT(again.accepted, 0);
    sct_test::ClosePair(again);
}

}  // namespace
