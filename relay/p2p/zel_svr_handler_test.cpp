// The per-server P2P-server handler: the bytes of every request it builds
// and of the replies it takes (expected bytes written out here, not taken
// from the builders), the walk over its receive buffer, and the handler
// against sim/p2p_server.py on 127.0.0.2 inside the test's network
// namespace: answers of every kind, a status that ends its request, a split
// reply, a request left unanswered (the 3 s check and the 1 s reconnect on a
// hand-driven clock), garbage, a server that stops reading (a request the
// connection takes only in part), no server, a refused connect and a stop
// with requests open.
#include "relay/p2p/zel_svr_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/tevo_device.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;
using brevalt::waitUntil;
using Bytes = std::vector<uint8_t>;

Bytes header(uint16_t command, size_t bodyLength) {
    return {static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8),
            static_cast<uint8_t>(bodyLength), static_cast<uint8_t>(bodyLength >> 8)};
}

void put(Bytes& b, size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<long>(at));
}

void putLe(Bytes& b, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// header, then body bytes of bodyLength, filled by the caller.
Bytes message(uint16_t command, size_t bodyLength) {
    Bytes b = header(command, bodyLength);
    b.resize(4 + bodyLength, 0);
    return b;
}

TEST(ZelSvrMessageTest, RequestBytes) {
    struct Case {
        uint16_t type;
        uint16_t command;
        size_t size;
    };
    for (const Case& c :
         {Case{0xA005, 0xA005, 36}, Case{0xA013, 0xA013, 40}, Case{0xA020, 0xA020, 36},
          Case{0, 0xA020, 36}, Case{0xA026, 0xA026, 36}, Case{0xA024, 0xA024, 552}}) {
        SCOPED_TRACE(c.type);
        Bytes expected = message(c.command, c.size - 4);
        put(expected, 4, "cam-01");
        if (c.command == 0xA024) put(expected, 4 + 52, "127.0.0.66");
        EXPECT_EQ(packZelSvrRequest(c.type, "cam-01", "127.0.0.66"), expected);
    }
    // An id of 32 bytes or more fills its field; the 0xA013 word stays 0.
    const Bytes cut = packZelSvrRequest(0xA013, std::string(40, 'i'), "");
    ASSERT_EQ(cut.size(), 40u);
    EXPECT_EQ(Bytes(cut.begin() + 4, cut.begin() + 36), Bytes(32, 'i'));
    EXPECT_EQ(Bytes(cut.begin() + 36, cut.end()), Bytes(4, 0));
    // A server text too long for the report stays terminated within it.
    const Bytes report = packZelSvrRequest(0xA024, "cam", std::string(600, 's'));
    ASSERT_EQ(report.size(), 552u);
    EXPECT_EQ(report[551], 0);
    EXPECT_EQ(report[550], 's');
    EXPECT_EQ(report[4 + 51], 0);
    EXPECT_TRUE(packZelSvrRequest(0xA031, "cam", "").empty());
    EXPECT_FALSE(isZelSvrRequestType(0xA031));
    EXPECT_TRUE(isZelSvrRequestType(0));
}

Bytes forwardReply(size_t bodyLength, const std::string& id) {
    Bytes b = message(0xA002, bodyLength);
    putLe(b, 4, 1, 4);           // result
    putLe(b, 8, 0x01020304, 4);  // second word
    put(b, 4 + 8, id);
    put(b, 4 + 40, "198.51.100.7");
    if (bodyLength >= 78) putLe(b, 4 + 76, 6001, 2);
    if (bodyLength >= 112) {
        put(b, 4 + 78, "203.0.113.9");
        putLe(b, 4 + 110, 7002, 2);
    }
    return b;
}

TEST(ZelSvrMessageTest, ReplyTable) {
    Bytes status = message(0xA006, 33);
    put(status, 4, "cam-s");
    status[4 + 32] = 1;
    Bytes push = message(0xA025, 74);
    putLe(push, 4, 0xfffffff0, 4);
    put(push, 4 + 4, std::string(32, 'p'));   // an id filling its field
    put(push, 4 + 36, std::string(36, 'a'));  // and an address filling its own
    putLe(push, 4 + 72, 0xbeef, 2);
    Bytes unknown = message(0xA030, 36);
    put(unknown, 4, "cam-u");
    Bytes longer = forwardReply(78, "cam-f");
    longer[2] = 77;  // the header says one byte less than there is
    Bytes statusShort = message(0xA006, 32);
    put(statusShort, 4, "cam-s");

    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    for (const Case& c :
         {Case{"forward reply", forwardReply(78, "cam-f"), true},
          Case{"forward reply, 0xA026 form", forwardReply(112, "cam-f"), true},
          Case{"forward reply cut short", forwardReply(77, "cam-f"), false},
          Case{"length disagrees", longer, false}, Case{"status", status, true},
          Case{"status without its byte", statusShort, false}, Case{"forward push", push, true},
          Case{"unknown command", unknown, false}, Case{"header only", header(0xA002, 0), false}}) {
        SCOPED_TRACE(c.name);
        ZelSvrReply reply;
        ASSERT_EQ(decodeZelSvrReply(c.bytes.data(), c.bytes.size(), &reply), c.ok);
    }
    ZelSvrReply reply;
    ASSERT_TRUE(decodeZelSvrReply(forwardReply(78, "cam-f").data(), 82, &reply));
    EXPECT_EQ(reply.command, 0xA002);
    EXPECT_EQ(reply.word, 1u);
    EXPECT_EQ(reply.second, 0x01020304u);
    EXPECT_EQ(reply.devId, "cam-f");
    EXPECT_EQ(reply.address, "198.51.100.7");
    EXPECT_EQ(reply.port, 6001);
    EXPECT_FALSE(reply.haveUdp);
    ASSERT_TRUE(decodeZelSvrReply(forwardReply(112, "cam-f").data(), 116, &reply));
    EXPECT_TRUE(reply.haveUdp);
    EXPECT_EQ(reply.udpAddress, "203.0.113.9");
    EXPECT_EQ(reply.udpPort, 7002);
    ASSERT_TRUE(decodeZelSvrReply(status.data(), status.size(), &reply));
    EXPECT_EQ(reply.devId, "cam-s");
    EXPECT_EQ(reply.status, 1);
    ASSERT_TRUE(decodeZelSvrReply(push.data(), push.size(), &reply));
    EXPECT_EQ(reply.word, 0xfffffff0u);
    EXPECT_EQ(reply.devId, std::string(32, 'p'));
    EXPECT_EQ(reply.address, std::string(36, 'a'));
    EXPECT_EQ(reply.port, 0xbeef);
}

TEST(ZelSvrMessageTest, TheWalkHandsOnWholeMessagesAndRefusesOversizeOnes) {
    Bytes status = message(0xA006, 33);
    put(status, 4, "cam-s");
    const Bytes reply = forwardReply(112, "cam-f");
    Bytes held = status;
    held.insert(held.end(), reply.begin(), reply.end());
    held.insert(held.end(), status.begin(), status.begin() + 20);  // split by the read
    std::vector<uint32_t> sizes;
    auto record = [&](const uint8_t*, uint32_t size) {
        sizes.push_back(size);
        return 0;
    };
    uint32_t consumed = 0, remaining = static_cast<uint32_t>(held.size());
    EXPECT_EQ(walkZelSvrMessages(held.data(), &consumed, &remaining, record), 0);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{37, 116}));
    EXPECT_EQ(consumed, 153u);
    EXPECT_EQ(remaining, 20u);

    // Seven bytes are not looked at, even when they hold a whole message.
    Bytes small = header(0xB011, 0);
    small.resize(7, 0);
    consumed = 0, remaining = 7;
    sizes.clear();
    EXPECT_EQ(walkZelSvrMessages(small.data(), &consumed, &remaining, record), 0);
    EXPECT_TRUE(sizes.empty());
    EXPECT_EQ(consumed, 0u);

    // A message of 256 bytes or more could never be held: the walk refuses it.
    for (uint16_t length : {252, 4096, 65535}) {
        Bytes big = header(0xA002, length);
        big.resize(8, 0);
        consumed = 0, remaining = 8;
        EXPECT_EQ(walkZelSvrMessages(big.data(), &consumed, &remaining, record), -1) << length;
    }
    Bytes fits = header(0xA002, 251);  // 255 bytes: wait for the rest
    fits.resize(8, 0);
    consumed = 0, remaining = 8;
    EXPECT_EQ(walkZelSvrMessages(fits.data(), &consumed, &remaining, record), 0);
    EXPECT_EQ(remaining, 8u);

    // A non-zero answer ends the walk after that message.
    consumed = 0, remaining = static_cast<uint32_t>(held.size());
    sizes.clear();
    walkZelSvrMessages(held.data(), &consumed, &remaining, [&](const uint8_t*, uint32_t size) {
        sizes.push_back(size);
        return 1;
    });
    EXPECT_EQ(sizes.size(), 1u);
    EXPECT_EQ(consumed, 37u);
}

// What the handler's completions and its listener reported.
std::mutex gMutex;
std::map<std::string, int> gDone;  // "id:request type" -> result

void onDone(int result, sp<DeviceTask> task) {
    char key[64];
    snprintf(key, sizeof key, "%s:%04X", task->getDevId(), task->getReqType());
    std::lock_guard<std::mutex> hold(gMutex);
    gDone[key] = result;
}

class Progress : public OpenProListener {
  public:
    void OpenVideProState(int state) override {
        std::lock_guard<std::mutex> hold(lock_);
        states_.push_back(state);
    }
    std::vector<int> states() {
        std::lock_guard<std::mutex> hold(lock_);
        return states_;
    }
    int count(int state) {
        int n = 0;
        for (int s : states()) n += s == state ? 1 : 0;
        return n;
    }
    bool saw(int state) { return count(state) > 0; }

  private:
    std::mutex lock_;
    std::vector<int> states_;
};

constexpr const char* kServer = "127.0.0.2";
constexpr int kPort = 28650;
constexpr int kControlPort = 44411;

class ZelSvrHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(gMutex);
            gDone.clear();
        }
        ASSERT_TRUE(sim_.start("p2p_server.py",
                               {"--address", kServer, "--port", std::to_string(kPort), "--control",
                                std::to_string(kControlPort), "--udp-port", "0"},
                               kServer, kControlPort));
        env_ = MyUsageEnvironment::Create();
        loop_ = std::make_unique<TestLoop>(env_);
        handler_ = make([](const char* id, std::string* address, int* port) {
            if (std::string(id).rfind("nosrv", 0) == 0) return false;
            // Nothing listens on the second address.
            *address = std::string(id).rfind("refused", 0) == 0 ? "127.0.0.3" : kServer;
            *port = kPort;
            return true;
        });
    }
    void TearDown() override {
        loop_->run([&] { handler_->stop(); });
        loop_->join();
        handler_ = nullptr;
        loop_.reset();
        env_ = nullptr;
        EXPECT_EQ(sim_.command("malformed"), "0");
        sim_.stop();
    }
    sp<ZelSvrHandler> make(ZelSvrHandler::ServerLookup lookup) {
        sp<ZelSvrHandler> handler;
        loop_->run([&] {
            handler = new ZelSvrHandler(env_, 7, std::move(lookup));
            handler->setOpenProListener(&progress_);
            handler->start();
        });
        return handler;
    }
    sp<TevoDevice> device(const std::string& id) {
        auto found = devices_.find(id);
        if (found != devices_.end()) return found->second;
        return devices_[id] = TevoDevice::Create(id.c_str());
    }
    void ask(const std::string& id, uint16_t type, int channel = 0) {
        sp<DeviceTask> task = new DeviceTask(TASK_TYPE_DEVICE, device(id), 1);
        task->setReqType(type);
        task->setDevChannelNo(channel);
        task->setCallback(onDone, nullptr, nullptr);
        EXPECT_EQ(handler_->postTask(task), 0);
    }
    // The result of the request, or 99 when it has not completed in time.
    int waitDone(const std::string& id, uint16_t type, std::chrono::milliseconds limit = 5000ms) {
        char key[64];
        snprintf(key, sizeof key, "%s:%04X", id.c_str(), type == 0 ? 0xA020 : type);
        int result = 99;
        waitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(gMutex);
                auto found = gDone.find(key);
                if (found == gDone.end()) return false;
                result = found->second;
                return true;
            },
            limit);
        return result;
    }
    bool completed(const std::string& id, uint16_t type) { return waitDone(id, type, 0ms) != 99; }
    int simCount(const std::string& what) { return std::stoi(sim_.command("count " + what)); }
    int simConnections() { return std::stoi(sim_.words("connections").at(0)); }
    // Moves the clock on and lets the loop run what fell due: the first turn
    // may start the due steps only after its posted call, the second follows
    // them.
    void advance(int64_t us) {
        clock_.advanceUs(us);
        loop_->run([] {});
        loop_->run([] {});
    }
    void tables(size_t* inFlight, size_t* waiting) {
        loop_->run([&] {
            *inFlight = handler_->inFlightCount();
            *waiting = handler_->waitingCount();
        });
    }

    // Installed before the loop starts and removed after it has ended.
    ManualClock clock_;
    ScopedClock scoped_{&clock_};
    SimProcess sim_;
    Progress progress_;
    std::map<std::string, sp<TevoDevice>> devices_;
    sp<MyUsageEnvironment> env_;
    std::unique_ptr<TestLoop> loop_;
    sp<ZelSvrHandler> handler_;
};

TEST_F(ZelSvrHandlerTest, AnswersOfEveryKindFillTheDeviceRecord) {
    ASSERT_EQ(sim_.command("forward cam1 0 10.1.2.3 6000"), "ok");
    ASSERT_EQ(sim_.command("second cam1 77"), "ok");
    ASSERT_EQ(sim_.command("udp cam1 10.9.9.9 7000"), "ok");

    // The connection query (also request type 0) sets the connection record.
    ask("cam1", 0);
    ASSERT_EQ(waitDone("cam1", 0xA020), 0);
    bool have = false;
    sp<DevConnInfo> conn;
    device("cam1")->getDevConnInfo(&have, &conn);
    ASSERT_TRUE(have);
    EXPECT_EQ(conn->result, 0);
    EXPECT_EQ(conn->secondValue, 77);
    EXPECT_STREQ(conn->address, "10.1.2.3");
    EXPECT_EQ(conn->port, 6000);
    EXPECT_TRUE(progress_.saw(OpenProListener::kRequestSent));

    // Its UDP form also gives the device's P2P-server record its UDP address.
    sp<ZelSvrInfo> server = new ZelSvrInfo;
    device("cam1")->setZelSvrInfo(true, server);
    ASSERT_EQ(sim_.command("forward cam1 0 10.1.2.4 6001"), "ok");
    ask("cam1", 0xA026);
    ASSERT_EQ(waitDone("cam1", 0xA026), 0);
    device("cam1")->getDevConnInfo(&have, &conn);
    EXPECT_STREQ(conn->address, "10.1.2.4");
    EXPECT_STREQ(server->udpAddress, "10.9.9.9");
    EXPECT_EQ(server->udpPort, 7000);

    // A forward request and the server report add to the forward-server list;
    // the report names the built-in server.
    ask("cam1", 0xA013);
    ASSERT_EQ(waitDone("cam1", 0xA013), 0);
    {
        ScopedEnv builtIn("BREVALT_ZEL_BUILTIN_SERVER", "127.0.0.77");
        ask("cam1", 0xA024);
        ASSERT_EQ(waitDone("cam1", 0xA024), 0);
    }
    EXPECT_EQ(sim_.command("reported cam1"), "127.0.0.77");
    for (int i = 0; i < 2; ++i) {
        device("cam1")->getFwdSvrInfoWithList(&have, &conn);
        ASSERT_TRUE(have) << i;
        EXPECT_STREQ(conn->address, "10.1.2.4");
    }
    device("cam1")->getFwdSvrInfoWithList(&have, &conn);
    EXPECT_FALSE(have);

    // A forward push fills the reliable-UDP record under the channel number.
    ASSERT_EQ(sim_.command("forward cam2 none"), "ok");
    ask("cam2", 0xA013, 3);
    ASSERT_TRUE(waitUntil([&] { return simCount("A013 cam2") == 1; }, 3000ms));
    ASSERT_EQ(sim_.command("push cam2 42 10.4.4.4 9000"), "ok");
    ASSERT_EQ(waitDone("cam2", 0xA013), 0);
    tagFwdUdtInfo udt;
    ASSERT_TRUE(device("cam2")->getFwdUdtInfo(3, &udt));
    EXPECT_STREQ(udt.address, "10.4.4.4");
    EXPECT_EQ(udt.port, 9000);
    EXPECT_EQ(udt.value, 42);

    // A reply split over two reads is put together.
    ASSERT_EQ(sim_.command("split on"), "ok");
    ASSERT_EQ(sim_.command("forward cam3 5 10.5.5.5 5005"), "ok");
    ask("cam3", 0xA020);
    ASSERT_EQ(waitDone("cam3", 0xA020), 0);
    device("cam3")->getDevConnInfo(&have, &conn);
    EXPECT_EQ(conn->result, 5);
    EXPECT_EQ(simConnections(), 1);
}

TEST_F(ZelSvrHandlerTest, AStatusReplyEndsItsRequestWithoutAReconnect) {
    struct Case {
        const char* id;
        int status;
        int result;
    };
    for (const Case& c : {Case{"cam-on", 1, 0}, Case{"cam-off", 0, 2}, Case{"cam-odd", 7, 2}}) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(sim_.command(std::string("status ") + c.id + " " + std::to_string(c.status)),
                  "ok");
        ask(c.id, 0xA005);
        ASSERT_EQ(waitDone(c.id, 0xA005), 0);
        bool have = false;
        sp<DevConnInfo> conn;
        device(c.id)->getDevConnInfo(&have, &conn);
        ASSERT_TRUE(have);
        EXPECT_EQ(conn->result, c.result);
        EXPECT_STREQ(conn->address, "");
    }
    size_t inFlight = 9, waiting = 9;
    tables(&inFlight, &waiting);
    EXPECT_EQ(inFlight, 0u);
    EXPECT_EQ(waiting, 0u);
    // Well past the answer limit: nothing to reconnect for.
    for (int i = 0; i < 4; ++i) {
        advance(2'000'000);
    }
    EXPECT_FALSE(progress_.saw(OpenProListener::kReconnecting));
    EXPECT_EQ(simConnections(), 1);
    EXPECT_EQ(simCount("A005"), 3);
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

TEST_F(ZelSvrHandlerTest, AStatusReplyLeavesAConnectionQueryOfItsDeviceToItsOwnAnswer) {
    for (uint16_t type : {uint16_t{0xA020}, uint16_t{0xA026}}) {
        SCOPED_TRACE(type);
        const std::string id = type == 0xA020 ? "cam-mix" : "cam-mixu";
        ASSERT_EQ(sim_.command("forward " + id + " none"), "ok");  // the server holds its answer
        ask(id, type);
        ASSERT_TRUE(waitUntil(
            [&] { return simCount((type == 0xA020 ? "A020 " : "A026 ") + id) == 1; }, 3000ms));
        // A status of that device comes first, then the query's own answer.
        Bytes status = message(0xA006, 33);
        put(status, 4, id);
        status[4 + 32] = 1;
        ASSERT_EQ(sim_.command("raw " + hex(status)), "ok");
        ASSERT_EQ(sim_.command("raw " + hex(forwardReply(78, id))), "ok");
        ASSERT_EQ(waitDone(id, type), 0);
        bool have = false;
        sp<DevConnInfo> conn;
        device(id)->getDevConnInfo(&have, &conn);
        ASSERT_TRUE(have);
        EXPECT_EQ(conn->result, 1);
        EXPECT_STREQ(conn->address, "198.51.100.7");
        EXPECT_EQ(conn->port, 6001);
    }
}

TEST_F(ZelSvrHandlerTest, AConnectThatHangsFailsItsRequestsAfterItsTimeOut) {
    // A listener whose accept queue is full: a further connect's SYN is dropped
    // and the connect stays under way.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (bool full = false; !full && fillers.size() < 8;) {
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd p{filler, POLLOUT, 0};
        full = poll(&p, 1, 200) == 0;
        fillers.push_back(filler);
    }
    loop_->run([&] {
        handler_->stop();
        handler_ = nullptr;  // released on the loop, whose timers it cancels
    });
    handler_ = make([port](const char*, std::string* server, int* found) {
        *server = "127.0.0.1";
        *found = port;
        return true;
    });
    ask("cam-hang", 0xA005);
    ask("cam-hang2", 0xA020);
    size_t inFlight = 9, waiting = 9;
    tables(&inFlight, &waiting);  // the connect has started, on the clock as it stands
    EXPECT_EQ(waiting, 2u);
    advance(4'900'000);
    EXPECT_FALSE(completed("cam-hang", 0xA005));
    advance(100'000);  // 5 s: the built-in time-out
    EXPECT_EQ(waitDone("cam-hang", 0xA005), -1);
    EXPECT_EQ(waitDone("cam-hang2", 0xA020), -1);
    EXPECT_TRUE(progress_.saw(OpenProListener::kConnectFailed));
    for (int filler : fillers) close(filler);
    close(listener);
}

TEST_F(ZelSvrHandlerTest, AnUnansweredRequestReconnectsAfterThreeSecondsAndOneMore) {
    ASSERT_EQ(sim_.command("status cam-late none"), "ok");
    ask("cam-late", 0xA005);
    ASSERT_TRUE(waitUntil([&] { return simCount("A005 cam-late") == 1; }, 3000ms));
    // The check at 2 s finds it 2 s old; at 3 s nothing is due.
    advance(2'000'000);
    size_t inFlight = 0, waiting = 0;
    tables(&inFlight, &waiting);
    advance(1'000'000);
    tables(&inFlight, &waiting);
    EXPECT_EQ(inFlight, 1u);
    EXPECT_FALSE(progress_.saw(OpenProListener::kReconnecting));
    // The check at 4 s finds it older than 3 s: back to waiting, reconnect.
    advance(1'000'000);
    ASSERT_TRUE(waitUntil([&] { return progress_.saw(OpenProListener::kReconnecting); }, 3000ms));
    tables(&inFlight, &waiting);
    EXPECT_EQ(inFlight, 0u);
    EXPECT_EQ(waiting, 1u);
    EXPECT_FALSE(completed("cam-late", 0xA005));
    ASSERT_EQ(sim_.command("status cam-late 1"), "ok");
    // One second later the server is connected again and the request resent.
    advance(900'000);
    tables(&inFlight, &waiting);
    EXPECT_EQ(waiting, 1u);
    advance(100'000);
    ASSERT_EQ(waitDone("cam-late", 0xA005), 0);
    EXPECT_EQ(simCount("A005 cam-late"), 2);
    EXPECT_EQ(simConnections(), 2);
}

TEST_F(ZelSvrHandlerTest, AClosedConnectionAndGarbageRecoverOnTheNextConnection) {
    // The handler is not connected yet for the first case, and is for the second.
    for (const char* mode : {"close", "garbage"}) {
        SCOPED_TRACE(mode);
        const std::string id = std::string("cam-") + mode;
        ASSERT_EQ(sim_.command("forward " + id + " 0 10.7.7.7 7007"), "ok");
        ASSERT_EQ(sim_.command(std::string("mode ") + mode), "ok");
        const int connections = simConnections();
        const int reconnects = progress_.count(OpenProListener::kReconnecting);
        ask(id, 0xA020);
        if (std::string(mode) == "close") {
            ASSERT_TRUE(waitUntil([&] { return simConnections() == connections + 1; }, 3000ms));
            // Sent (and in flight), or already given up when the write failed.
            ASSERT_TRUE(waitUntil(
                [&] {
                    size_t inFlight = 0, waiting = 0;
                    tables(&inFlight, &waiting);
                    return inFlight == 1 ||
                           progress_.count(OpenProListener::kReconnecting) > reconnects;
                },
                3000ms));
        } else {
            ASSERT_TRUE(waitUntil([&] { return simCount("A020 " + id) == 1; }, 3000ms));
        }
        EXPECT_FALSE(completed(id, 0xA020));
        ASSERT_EQ(sim_.command("mode normal"), "ok");
        advance(2'000'000);
        advance(2'000'000);
        ASSERT_TRUE(waitUntil(
            [&] { return progress_.count(OpenProListener::kReconnecting) > reconnects; }, 3000ms));
        advance(1'000'000);
        ASSERT_EQ(waitDone(id, 0xA020), 0);
        bool have = false;
        sp<DevConnInfo> conn;
        device(id)->getDevConnInfo(&have, &conn);
        ASSERT_TRUE(have);
        EXPECT_STREQ(conn->address, "10.7.7.7");
    }
}

// Shrinks the TCP buffers of the test's network namespace for a scope, so a
// peer that stops reading has them full after a few requests.
class SmallTcpBuffers {
  public:
    SmallTcpBuffers() {
        for (const char* name : kFiles) {
            saved_.push_back(readFile(name));
            writeFile(name, "4096 4096 4096");
        }
    }
    ~SmallTcpBuffers() {
        for (size_t i = 0; i < saved_.size(); ++i) writeFile(kFiles[i], saved_[i]);
    }

  private:
    static constexpr const char* kFiles[2] = {"/proc/sys/net/ipv4/tcp_wmem",
                                              "/proc/sys/net/ipv4/tcp_rmem"};
    static std::string readFile(const char* name) {
        std::ifstream in(name);
        std::string text;
        std::getline(in, text);
        return text;
    }
    static void writeFile(const char* name, const std::string& text) {
        std::ofstream out(name);
        out << text << "\n";
        EXPECT_TRUE(out.good()) << name;
    }
    std::vector<std::string> saved_;
};

TEST_F(ZelSvrHandlerTest, ARequestTheConnectionTakesOnlyInPartDropsItAndReconnects) {
    SmallTcpBuffers small;
    ASSERT_EQ(sim_.command("mode stall"), "ok");  // accepts, never reads
    constexpr int kRequests = 2500;               // 552 bytes each, far more than the buffers take
    loop_->run([&] {
        for (int channel = 0; channel < kRequests; ++channel) ask("cam-full", 0xA024, channel);
    });
    // Without any step of the clock: the short write itself ends the connection.
    ASSERT_TRUE(waitUntil([&] { return progress_.saw(OpenProListener::kReconnecting); }, 30000ms));
    size_t inFlight = 9, waiting = 0;
    tables(&inFlight, &waiting);
    EXPECT_EQ(inFlight, 0u);
    EXPECT_EQ(waiting, static_cast<size_t>(kRequests));
    EXPECT_EQ(simConnections(), 1);
    // The reconnect comes one second later on the clock.
    advance(1'000'000);
    ASSERT_TRUE(waitUntil([&] { return simConnections() == 2; }, 5000ms));
}

TEST_F(ZelSvrHandlerTest, NoServerARefusedConnectAndAStopCompleteTheirRequests) {
    // No server known: the request waits.
    ask("nosrv-1", 0xA005);
    ASSERT_TRUE(waitUntil([&] { return progress_.saw(OpenProListener::kNoServer); }, 3000ms));
    size_t inFlight = 0, waiting = 0;
    tables(&inFlight, &waiting);
    EXPECT_EQ(waiting, 1u);
    EXPECT_FALSE(completed("nosrv-1", 0xA005));
    // A second request of the same device and channel cannot wait beside it.
    ask("nosrv-1", 0xA020);
    EXPECT_EQ(waitDone("nosrv-1", 0xA020), -1);
    tables(&inFlight, &waiting);
    EXPECT_EQ(waiting, 1u);
    EXPECT_FALSE(completed("nosrv-1", 0xA005));
    // A refused connect fails it and the request that asked for the connect.
    ask("refused-1", 0xA020);
    EXPECT_EQ(waitDone("refused-1", 0xA020), -1);
    EXPECT_EQ(waitDone("nosrv-1", 0xA005), -1);
    EXPECT_TRUE(progress_.saw(OpenProListener::kConnectFailed));
    EXPECT_EQ(progress_.states(),
              (std::vector<int>{OpenProListener::kNoServer, OpenProListener::kNoServer,
                                OpenProListener::kConnectFailed}));
    // A request of a type the handler does not send fails at once.
    ask("cam-x", 0xA031);
    EXPECT_EQ(waitDone("cam-x", 0xA031), -1);
    EXPECT_EQ(simCount("A031"), 0);
    // A stop completes what is in flight and refuses later requests.
    ASSERT_EQ(sim_.command("status cam-open none"), "ok");
    ask("cam-open", 0xA005);
    ASSERT_TRUE(waitUntil([&] { return simCount("A005 cam-open") == 1; }, 3000ms));
    loop_->run([&] { handler_->stop(); });
    EXPECT_EQ(waitDone("cam-open", 0xA005), -1);
    sp<DeviceTask> late = new DeviceTask(TASK_TYPE_DEVICE, device("late"), 2);
    EXPECT_EQ(handler_->postTask(late), -1);
}

}  // namespace
}  // namespace mirado
