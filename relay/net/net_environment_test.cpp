// The external-address probe against sim/ext_ip_server.py (127.0.0.6, port
// 28678) and the asynchronous connect against loopback sockets, inside the
// test's own network namespace; the probe's bytes and the stdout dump as
// tables. Periods run on a scaled clock.
#include "relay/net/net_environment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/foundation/clock.h"
#include "relay/net/byte_dump.h"
#include "relay/net/connection0_handler.h"
#include "relay/net/ext_ip_message.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/zelwire/test_support/sim_process.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::waitUntil;

using Bytes = std::vector<uint8_t>;

// Only the low seven bits of the random number reach byte 4, and byte 5 is 0x40 in each row. So
// 128, whose low seven bits are clear, packs like 0, and 0xffffffff packs like 127.
TEST(ExtIpMessageTest, ProbeBytes) {
    struct Case {
        uint32_t random;
        Bytes bytes;
    };
    for (const Case& c : {Case{0, {0x19, 0x10, 4, 0, 0x00, 0x40, 0, 0}},
                          Case{127, {0x19, 0x10, 4, 0, 0x7f, 0x40, 0, 0}},
                          Case{128, {0x19, 0x10, 4, 0, 0x00, 0x40, 0, 0}},
                          Case{0xffffffff, {0x19, 0x10, 4, 0, 0x7f, 0x40, 0, 0}}}) {
        Bytes out(kExtIpProbeSize);
        packExtIpProbe(out.data(), c.random);
        EXPECT_EQ(out, c.bytes) << c.random;
    }
}

// Builds an 8-byte header, with the command's low byte first (0x101A becomes 1A 10), then the
// address text. The resize pads the text with zeros up to fieldSize or cuts it there, so a
// 16-character text leaves no terminator in the field.
Bytes reply(uint16_t command, const std::string& field, size_t fieldSize = 16) {
    Bytes b = {
        static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8), 16, 0, 0, 0, 0, 0};
    Bytes text(field.begin(), field.end());
    text.resize(fieldSize, 0);
    // The comma operator runs the insert first and then yields b as the return value.
    return b.insert(b.end(), text.begin(), text.end()), b;
}

TEST(ExtIpMessageTest, ReplyTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        const char* address;
    };
    Bytes cut = reply(0x101A, "10.0.0.1");
    cut.resize(16);
    for (const Case& c : {
             Case{"valid", reply(0x101A, "203.0.113.7"), true, "203.0.113.7"},
             Case{"longest", reply(0x101A, "255.255.255.255"), true, "255.255.255.255"},
             Case{"cut at the datagram's end", cut, true, "10.0.0.1"},
             Case{"other command", reply(0x1019, "203.0.113.7"), false, ""},
             Case{"no terminator in the field", reply(0x101A, "1111111111111111"), false, ""},
             Case{"not an address", reply(0x101A, "example.com"), false, ""},
             Case{"empty field", reply(0x101A, ""), false, ""},
             Case{"header only", Bytes{0x1A, 0x10, 0, 0, 0, 0, 0, 0}, false, ""},
             Case{"too short", Bytes{0x1A, 0x10}, false, ""},
         }) {
        // Zeroed for each row, so the rows that expect "" also show that a refused reply leaves no
        // text behind.
        char address[kExtIpAddressSize] = {};
        EXPECT_EQ(parseExtIpReply(c.bytes.data(), c.bytes.size(), address), c.ok) << c.name;
        EXPECT_STREQ(address, c.address) << c.name;
    }
}

std::string dumped(const Bytes& bytes) {
    FILE* out = tmpfile();
    netdump::hexdump(bytes.data(), bytes.size(), out);
    // The temporary file starts empty, so the position after the dump is the length of the text.
    // Rewinding must wait until it has been read.
    std::string text(static_cast<size_t>(ftell(out)), '\0');
    rewind(out);
    EXPECT_EQ(fread(text.data(), 1, text.size(), out), text.size());
    fclose(out);
    return text;
}

// Eighteen bytes give one full line and a second of two bytes, whose hex column is padded to keep
// the characters aligned. Bytes 0x00 and 0xff have no printable form and show as dots.
TEST(ByteDumpTest, LinesOfSixteenWithOffsetsAndCharacters) {
    Bytes bytes;
    for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<uint8_t>('A' + i));
    bytes[1] = 0x00;
    bytes[17] = 0xff;
    EXPECT_EQ(dumped(bytes),
              "0x0000  41 00 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP\n"
              "0x0010  51 ff                                             Q.\n");
    EXPECT_EQ(dumped({}), "");
}

// One network thread for the connect and probe tests.
class NetThreadTest : public testing::Test {
  protected:
    void SetUp() override {
        env_ = MyUsageEnvironment::Create();
        loop_ = std::make_unique<TestLoop>(env_);
    }
    void TearDown() override {
        // The loop's thread is joined first, because it may use the environment and the clock
        // until it ends. The scoped clock is therefore removed last.
        loop_->join();
        loop_.reset();
        env_ = nullptr;
        scoped_.reset();
    }
    void useScaledClock(int64_t factor) {
        clock_ = std::make_unique<ScaledClock>(factor);
        scoped_ = std::make_unique<ScopedClock>(clock_.get());
    }
    // Called before a probe starts, so that its resends are timed by the hand-driven clock. The
    // fixture owns the clock; the caller gets only a reference.
    ManualClock& useManualClock() {
        manual_ = std::make_unique<ManualClock>();
        scoped_ = std::make_unique<ScopedClock>(manual_.get());
        return *manual_;
    }
    // Moves the hand-driven clock on in steps, letting the loop run what
    // falls due at each.
    void advanceInSteps(ManualClock& clock, int steps, int64_t stepUs) {
        // Each resend is armed only when the one before it runs, so a single large jump could not
        // make several of them due.
        for (int i = 0; i < steps; ++i) {
            clock.advanceUs(stepUs);
            loop_->finishPass();
        }
    }
    std::unique_ptr<ScaledClock> clock_;
    std::unique_ptr<ManualClock> manual_;
    std::unique_ptr<ScopedClock> scoped_;
    sp<MyUsageEnvironment> env_;
    std::unique_ptr<TestLoop> loop_;
};

// Written on the loop's thread and polled from the test's, hence the atomics. The -99 stands for a
// result not reported yet.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<int> result{-99};
    std::atomic<bool> hasConnection{false};
};
// onConnected is a plain function and captures nothing, so it finds the current test's record
// here. Each case sets the pointer before it opens a connection.
Outcome* gOutcome = nullptr;

void onConnected(int result, const sp<Connection0Task>& task) {
    gOutcome->result = result;
    gOutcome->hasConnection = task->getConnection0() != nullptr;
    // Counted last: a test that sees the new count can rely on the result and the connection flag
    // being stored already.
    ++gOutcome->calls;
}

// A loopback port: listening, or bound only (connects to it are refused).
int loopbackPort(bool listening, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, which getsockname() then reads
    // back. The caller keeps the descriptor open, so the unlistened port stays taken while the
    // refusal is tested.
    bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listening) listen(*fd, 4);
    socklen_t len = sizeof address;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
}

TEST_F(NetThreadTest, ConnectsReportsARefusalAndDropsAClosedRequest) {
    int listener = -1, closed = -1;
    const int open = loopbackPort(true, &listener);
    const int refused = loopbackPort(false, &closed);
    sp<Connection0Handler> handler;
    loop_->run([&] { handler = new Connection0Handler(env_, 7); });

    struct Case {
        int port;
        int result;
    };
    for (const Case c : {Case{open, 0}, Case{refused, ECONNREFUSED}}) {
        Outcome outcome;
        gOutcome = &outcome;
        loop_->run([&] {
            // Clears the previous row's connection; otherwise the open below would not start from
            // an idle handler.
            handler->closeConnection();
            sp<Connection0Task> task = new Connection0Task(nullptr, onConnected);
            EXPECT_EQ(handler->openConnection(task, "127.0.0.1", static_cast<uint16_t>(c.port)), 0);
            // Already under way.
            EXPECT_EQ(handler->openConnection(task, "127.0.0.1", static_cast<uint16_t>(c.port)), 1);
        });
        ASSERT_TRUE(waitUntil([&] { return outcome.calls == 1; }, 5000ms)) << c.port;
        EXPECT_EQ(outcome.result, c.result) << c.port;
        // Holds for the refused port too: a failed connect still hands its connection object to
        // the callback.
        EXPECT_TRUE(outcome.hasConnection);
    }

    // Closed before the connect has run: no completion at all.
    Outcome outcome;
    gOutcome = &outcome;
    // Open and close run in one task on the loop, so the loop gets no turn between them to carry
    // out the connect.
    loop_->run([&] {
        handler->closeConnection();
        sp<Connection0Task> task = new Connection0Task(nullptr, onConnected);
        handler->openConnection(task, "127.0.0.1", static_cast<uint16_t>(open));
        handler->closeConnection();
    });
    // A request made after it goes through the same steps and completes:
    // by then the dropped one would have completed too.
    loop_->run([&] {
        sp<Connection0Task> task = new Connection0Task(nullptr, onConnected);
        handler->openConnection(task, "127.0.0.1", static_cast<uint16_t>(open));
    });
    // Waiting for at least one call, not exactly one, lets a stray second completion reach the
    // equality check below and fail there.
    ASSERT_TRUE(waitUntil([&] { return outcome.calls >= 1; }, 5000ms));
    loop_->finishPass();
    EXPECT_EQ(outcome.calls, 1);
    loop_->run([&] { handler->closeConnection(); });
    loop_->run([&] { handler = nullptr; });
    close(listener);
    close(closed);
}

// A look-up that holds its thread until the test lets it go: "cam.test" is
// 127.0.0.1, any other name has no address.
std::mutex gLookupMutex;
std::condition_variable gLookupReleased;
bool gLookupFree = false;
std::atomic<int> gLookupsStarted{0};

std::string heldLookup(const char* host) {
    ++gLookupsStarted;
    std::unique_lock<std::mutex> lock(gLookupMutex);
    gLookupReleased.wait_for(lock, 10s, [] { return gLookupFree; });
    return std::string(host) == "cam.test" ? "127.0.0.1" : "";
}

// Look-ups from now on wait for releaseLookups().
void holdLookups() {
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        gLookupFree = false;
    }
    gLookupsStarted = 0;
}

void releaseLookups() {
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        gLookupFree = true;
    }
    gLookupReleased.notify_all();
}

TEST_F(NetThreadTest, AHostNameIsLookedUpOffTheLoopAndThenConnected) {
    int listener = -1;
    const uint16_t open = static_cast<uint16_t>(loopbackPort(true, &listener));
    sp<Connection0Handler> handler;
    loop_->run([&] { handler = new Connection0Handler(env_, 7, heldLookup); });
    struct Case {
        const char* host;
        int result;
        bool hasConnection;
    };
    for (const Case& c : {Case{"cam.test", 0, true}, Case{"none.test", -1, false}}) {
        SCOPED_TRACE(c.host);
        holdLookups();
        Outcome outcome;
        gOutcome = &outcome;
        loop_->run([&] {
            handler->closeConnection();
            sp<Connection0Task> task = new Connection0Task(nullptr, onConnected);
            EXPECT_EQ(handler->openConnection(task, c.host, open), 0);
            EXPECT_EQ(handler->openConnection(task, c.host, open), 1);  // under way
        });
        ASSERT_TRUE(waitUntil([] { return gLookupsStarted == 1; }, 5000ms));
        // The look-up holds its own thread, not the loop's.
        loop_->finishPass();
        EXPECT_EQ(outcome.calls, 0);
        releaseLookups();
        ASSERT_TRUE(waitUntil([&] { return outcome.calls == 1; }, 5000ms));
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.hasConnection, c.hasConnection);
    }
    // Closed while the look-up runs: its answer comes to nothing.
    holdLookups();
    Outcome outcome;
    gOutcome = &outcome;
    loop_->run([&] {
        handler->closeConnection();
        handler->openConnection(new Connection0Task(nullptr, onConnected), "cam.test", open);
    });
    ASSERT_TRUE(waitUntil([] { return gLookupsStarted == 1; }, 5000ms));
    loop_->run([&] { handler->closeConnection(); });
    releaseLookups();
    loop_->run([&] {
        handler->openConnection(new Connection0Task(nullptr, onConnected), "127.0.0.1", open);
    });
    ASSERT_TRUE(waitUntil([&] { return outcome.calls >= 1; }, 5000ms));
    loop_->finishPass();
    EXPECT_EQ(outcome.calls, 1);
    loop_->run([&] {
        handler->closeConnection();
        handler = nullptr;
    });
    close(listener);
}

constexpr int kControlPort = 44401;

class ExtIpProbeTest : public NetThreadTest {
  protected:
    void start(const std::string& server = "127.0.0.6") {
        ASSERT_TRUE(
            sim_.start("ext_ip_server.py",
                       {"--address", "127.0.0.6", "--control", std::to_string(kControlPort)},
                       "127.0.0.6", kControlPort));
        loop_->run([&] {
            net_ = new NetEnvironment(env_, 3, [server] { return server; });
            net_->start();
            net_->requestExtIP();
        });
    }
    // The probe is stopped and released on the loop while that still runs, and the simulator is
    // asked for its count of malformed probes before it is stopped. The base class ends the loop
    // afterwards.
    void TearDown() override {
        if (net_ != nullptr) {
            loop_->run([&] {
                net_->stop();
                net_ = nullptr;
            });
        }
        EXPECT_EQ(sim_.command("malformed"), "0");
        sim_.stop();
        NetThreadTest::TearDown();
    }
    // The address belongs to the loop's thread, so it is copied there and not read directly from
    // the test.
    std::string extIp() {
        std::string text;
        loop_->run([&] { text = net_->getExtIP(); });
        return text;
    }
    size_t probes() {
        std::vector<std::string> w = sim_.words("probes");
        return w.empty() ? 0 : std::stoul(w[0]);
    }
    SimProcess sim_;
    sp<NetEnvironment> net_;
};

TEST_F(ExtIpProbeTest, TheFirstAnswerGivesTheAddressAndEndsTheProbe) {
    ManualClock& clock = useManualClock();
    start();
    // The clock stands still meanwhile, so no resend falls due and the answer must be to the first
    // probe.
    ASSERT_TRUE(waitUntil([&] { return !extIp().empty(); }, 5000ms));
    // The address the server saw: the probe socket's own on loopback.
    EXPECT_EQ(extIp(), "127.0.0.1");
    advanceInSteps(clock, 7, 2'000'000);  // 14 s: every resend would be due
    EXPECT_EQ(probes(), 1u);
    const std::vector<std::string> w = sim_.words("probes");
    ASSERT_EQ(w.size(), 2u);
    // The range matches bytes 4 and 5 of the probe read low byte first: 0x00 to 0x7f, then 0x40.
    EXPECT_GE(std::stol(w[1]), 0x4000);
    EXPECT_LT(std::stol(w[1]), 0x4080);
}

TEST_F(ExtIpProbeTest, UnansweredProbesAreResentForTenSecondsOnly) {
    ManualClock& clock = useManualClock();
    for (const char* mode : {"silent", "garbage", "long"}) {
        SCOPED_TRACE(mode);
        // Server and probe object are set up in the first round and reused. start() is not used,
        // as it would send a probe before the mode is set.
        if (net_ == nullptr) {
            ASSERT_TRUE(
                sim_.start("ext_ip_server.py",
                           {"--address", "127.0.0.6", "--control", std::to_string(kControlPort)},
                           "127.0.0.6", kControlPort));
            loop_->run([&] {
                net_ = new NetEnvironment(env_, 3, [] { return std::string("127.0.0.6"); });
                net_->start();
            });
        }
        ASSERT_EQ(sim_.command("mode " + std::string(mode)), "ok");
        // The server's count runs on across the rounds, so each round compares against its own
        // starting value.
        const size_t before = probes();
        loop_->run([&] { net_->requestExtIP(); });
        advanceInSteps(clock, 10, 2'000'000);  // 20 s: the probe has ended
        // At once, then every 2 s while 10 s last.
        EXPECT_EQ(probes() - before, 6u);
        EXPECT_EQ(extIp(), "");
    }
}

TEST_F(NetThreadTest, LocalAddressAndStateBits) {
    sp<NetEnvironment> net;
    loop_->run([&] {
        // A null server function is allowed: the probe then takes the server's address as empty
        // and sends nothing.
        net = new NetEnvironment(env_, 3, nullptr);
        net->setLocalIP("192.168.1.20");
        EXPECT_TRUE(net->haveLocalIP());
        net->setLocalIP("not.an.address");
        EXPECT_FALSE(net->haveLocalIP());
        EXPECT_STREQ(net->getLocalIP(), "");
        net->setNetState(0x6, true);
        net->setNetState(0x2, false);
        // 0x6 without 0x2 leaves 0x4, so clearing one bit keeps the others.
        EXPECT_EQ(net->getNetState(), 0x4);
        EXPECT_FALSE(net->isMobileNet());
        net->setNetworkType(0);
        EXPECT_TRUE(net->isMobileNet());
        EXPECT_TRUE(net->mayPunch());
        // Without a server the probe goes nowhere and stops by itself.
        net->start();
        net->requestExtIP();
        net->stop();
        net = nullptr;
    });
}

}  // namespace
}  // namespace mirado
