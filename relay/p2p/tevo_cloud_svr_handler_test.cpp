// The cloud-token handler against sim/cloud_token.py on 127.0.0.8 inside the
// test's network namespace: an answer (enciphered and plain), a refusal, a
// failure, silence, garbage, a short answer, a closed connection, a refused
// connect and a stop with requests open; the credential's cache period on a
// hand-driven clock; and the messages' bytes under the servers' key (the
// expected bytes come from an RC4 of their own, not from this code).
#include "relay/p2p/tevo_cloud_svr_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/test_support/reference_rc4.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;
using brevalt::waitUntil;

// Turns each pair of digits into one byte, so "0d03" gives 0x0d, 0x03. The loop needs a full pair,
// so an odd last digit is dropped.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(CloudTokenMessageTest, RequestBytesUnderTheServersKey) {
    const std::string key = cloudTokenKey();
    EXPECT_EQ(key, "vodmeriku83925467");
    // The header stays plain with its low bytes first: 14 03 is command 0x0314 and 44 00 is a body
    // of 68 bytes, 72 with the header. Only the 68 bytes after it are enciphered.
    EXPECT_EQ(packCloudTokenRequest(1, "relay", "cam1", false, key),
              fromHex("14034400"
                      "906a82b60678eff83462e4e6ca28d80185e61129890ecc5ffaa219208da10cea902f41e889b5"
                      "c6ca0b84ec2d50a9830beb88eb7662165d271895fa200a4c99adece6da85"));
    // With the flag set the body is left plain and the command is 0x030d. The id has four
    // different bytes, so a wrong byte order would show: it must come out as 04 03 02 01.
    std::vector<uint8_t> plain = packCloudTokenRequest(0x01020304, "relay", "cam1", true, key);
    ASSERT_EQ(plain.size(), 72u);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 8), fromHex("0d03440004030201"));
    // Reading up to the first zero also checks that a short text is followed by one. The first
    // text fills bytes 8 to 39 and the second bytes 40 to 71.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()) + 8), "relay");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()) + 40), "cam1");
    // Texts are cut at their 32-byte fields.
    std::vector<uint8_t> longer =
        packCloudTokenRequest(1, std::string(40, 'r'), std::string(40, 'g'), true, key);
    EXPECT_EQ(longer.size(), 72u);
    // Byte 39 is the last of the first field and byte 40 the first of the second. A cut text fills
    // its field to the end, with no room kept for a terminator.
    EXPECT_EQ(longer[8 + 31], 'r');
    EXPECT_EQ(longer[40], 'g');
    EXPECT_EQ(longer[71], 'g');
    // The key is read again on the next call, so the override takes effect at once. The expected
    // bytes above hold only while this variable does not replace the default key.
    ScopedEnv other("BREVALT_CLOUD_TOKEN_KEY", "another");
    EXPECT_EQ(cloudTokenKey(), "another");
}

std::vector<uint8_t> replyMessage(uint16_t command, size_t bodySize, bool encipher) {
    std::vector<uint8_t> body(bodySize, 0);
    if (bodySize >= 2320) {
        body[0] = 0;                        // result 0
        body[4] = 9;                        // request id 9
        memset(body.data() + 16, 'h', 32);  // no terminator in the field
        memcpy(body.data() + 48, "cloud.test", 10);
        memcpy(body.data() + 272, "secret", 6);
    }
    if (encipher) {
        // The servers' keystream over these bytes, from an RC4 of the test's own.
        body = referenceRc4("vodmeriku83925467", body);
    }
    std::vector<uint8_t> out(4 + body.size());
    out[0] = static_cast<uint8_t>(command);
    out[1] = static_cast<uint8_t>(command >> 8);
    out[2] = static_cast<uint8_t>(bodySize);
    out[3] = static_cast<uint8_t>(bodySize >> 8);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

TEST(CloudTokenMessageTest, ReplyTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        bool ok;
    };
    const std::string key = cloudTokenKey();
    // The command decides whether the body is deciphered: 0x0315 is enciphered, 0x030e plain, and
    // 0x0314 is the request's own command. A body of 2400 bytes is refused although all the fields
    // would fit. The last case announces 2320 bytes and carries none.
    for (const Case& c : {Case{"enciphered", replyMessage(0x0315, 2320, true), true},
                          Case{"plain", replyMessage(0x030e, 2320, false), true},
                          Case{"short body", replyMessage(0x0315, 100, true), false},
                          Case{"longer body", replyMessage(0x0315, 2400, true), false},
                          Case{"other command", replyMessage(0x0314, 2320, true), false},
                          Case{"header only", {0x15, 0x03, 0x10, 0x09}, false}}) {
        CloudTokenReply reply;
        ASSERT_EQ(parseCloudTokenReply(c.message.data(), c.message.size(), key, &reply), c.ok)
            << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(reply.result, 0u) << c.name;
        EXPECT_EQ(reply.requestId, 9u) << c.name;
        // An unterminated field is read within its 32 bytes.
        EXPECT_EQ(CloudTokenReply::text(reply.host), std::string(32, 'h')) << c.name;
        EXPECT_EQ(reply.storageHost(), std::string(32, 'h') + ".cloud.test") << c.name;
        EXPECT_EQ(CloudTokenReply::text(reply.credential), "secret") << c.name;
    }
    // A cut message is not read past its end.
    std::vector<uint8_t> cut = replyMessage(0x0315, 2320, true);
    // The header still announces 2320 bytes, so the parser has to compare that with the length it
    // was given.
    cut.resize(1000);
    CloudTokenReply reply;
    EXPECT_FALSE(parseCloudTokenReply(cut.data(), cut.size(), key, &reply));
}

// Stands in for DNS and knows a single name, so any other storage host leads to the resolve error.
// inet_pton returns 1 only when it has written an address.
bool fakeLookup(const char* host, in_addr* address) {
    if (std::string(host) != "oss.cloud.test") return false;
    return inet_pton(AF_INET, "10.0.0.99", address) == 1;
}

struct Done {
    // 99 is neither success (0) nor failure (-1), so a wait that ran out cannot pass for a
    // completed request.
    int result = 99;
    int errCode = 0;
    std::string credential;
    std::string address;
};
// Guards gDone, which onDone fills while the test's own thread polls it in waitDone.
std::mutex gMutex;
std::map<std::string, Done> gDone;

// Copies what the tests compare instead of keeping the task. A task without a token leaves both
// texts empty.
void onDone(int result, const sp<AliCloudTask>& task) {
    Done d{result, task->getErrCode(), "", ""};
    if (task->getAliToken() != nullptr) {
        d.credential = CloudTokenReply::text(task->getAliToken()->reply.credential);
        d.address = task->getAliToken()->address;
    }
    std::lock_guard<std::mutex> hold(gMutex);
    // A second result for the same identifier would replace the first, so the tests give each
    // request an identifier of its own.
    gDone[task->getGid()] = d;
}

constexpr int kControlPort = 44402;

// Runs a real handler on a loop thread against the simulated server. Handler calls go through
// loop_->run(), and results come back through onDone and gDone.
class CloudHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(gMutex);
            // The map is global and outlives a test, so results of an earlier one must not satisfy
            // a wait in this one.
            gDone.clear();
        }
        clock_ = std::make_unique<ScaledClock>(40);  // 20 s in 0.5 s
        // Installed before the environment and the handler exist and removed last in TearDown, so
        // they see one clock for their whole life.
        scoped_ = std::make_unique<ScopedClock>(clock_.get());
        ASSERT_TRUE(sim_.start("cloud_token.py",
                               {"--address", "127.0.0.8", "--port", "28640", "--control",
                                std::to_string(kControlPort)},
                               "127.0.0.8", kControlPort));
        env_ = MyUsageEnvironment::Create();
        loop_ = std::make_unique<TestLoop>(env_);
        loop_->run([&] {
            resolver_ = new DNSResolver(env_, 9, {}, fakeLookup);
            handler_ = new TevoCloudSvrHandler(
                env_, 5, resolver_, [](const char* gid, std::string* address, int* port) {
                    // Other identifiers have no known station; for these the server comes from the
                    // BREVALT_CLOUD_SVR_ADDRESS variable.
                    if (std::string(gid) != "station-cam") return false;
                    *address = "127.0.0.8";
                    *port = 28640;
                    return true;
                });
            handler_->start();
        });
    }
    void TearDown() override {
        // The order matters: the handler uses the resolver and stops first, both on the loop
        // thread. The references are dropped after join(), when that thread can no longer use the
        // objects.
        loop_->run([&] {
            handler_->stop();
            resolver_->stop();
        });
        loop_->join();
        handler_ = nullptr;
        resolver_ = nullptr;
        loop_.reset();
        env_ = nullptr;
        // Asked while the simulator still runs: none of the requests sent during the test may have
        // been malformed.
        EXPECT_EQ(sim_.command("malformed"), "0");
        sim_.stop();
        scoped_.reset();
    }
    // Only checks that the task was accepted. The outcome arrives later through onDone, so a
    // waitDone for the same identifier follows.
    void ask(const std::string& gid) {
        loop_->run([&] {
            sp<AliCloudTask> task = new AliCloudTask("relay", gid.c_str());
            task->setCallback(onDone, nullptr, nullptr);
            EXPECT_EQ(handler_->postTask(task), 0);
        });
    }
    // Polls until onDone has stored a result and copies it under the mutex. On a timeout the test
    // is marked failed and the default Done, with result 99, is returned. The entry stays in the
    // map, so a second wait returns at once.
    Done waitDone(const std::string& gid, std::chrono::milliseconds limit = 5000ms) {
        Done d;
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard<std::mutex> hold(gMutex);
                auto found = gDone.find(gid);
                if (found == gDone.end()) return false;
                d = found->second;
                return true;
            },
            limit))
            << gid;
        return d;
    }

    // As the first member it is set before SetUp runs and restored after the other members are
    // gone.
    ScopedEnv server_{"BREVALT_CLOUD_SVR_ADDRESS", "127.0.0.8"};
    std::unique_ptr<ScaledClock> clock_;
    std::unique_ptr<ScopedClock> scoped_;
    SimProcess sim_;
    sp<MyUsageEnvironment> env_;
    std::unique_ptr<TestLoop> loop_;
    sp<DNSResolver> resolver_;
    sp<TevoCloudSvrHandler> handler_;
};

TEST_F(CloudHandlerTest, AnAnswerGivesTheCachedCredentialAndTheResolvedHost) {
    for (const char* mode : {"answer", "plain"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(sim_.command(std::string("mode ") + mode), "ok");
        const std::string gid = std::string("cam-") + mode;
        ask(gid);
        Done d = waitDone(gid);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.errCode, 0);
        EXPECT_EQ(d.address, "10.0.0.99");
        // rfind with position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(d.credential.rfind("credential-for-", 0), 0u) << d.credential;
        loop_->run([&] {
            // The cache is read on the loop thread, like the other handler calls here. The token
            // must already carry the resolved address.
            sp<AliToken> cached;
            EXPECT_EQ(handler_->haveAliToken(&cached, gid.c_str()), 0);
            ASSERT_NE(cached, nullptr);
            EXPECT_STREQ(cached->address, "10.0.0.99");
        });
    }
    // The station the service knows is asked the same way.
    ASSERT_EQ(sim_.command("mode answer"), "ok");
    ask("station-cam");
    EXPECT_EQ(waitDone("station-cam").result, 0);
    const std::vector<std::string> requests = sim_.words("requests");
    // One word comes ahead of the list, so three requests give four words and the first request is
    // at index 1.
    ASSERT_EQ(requests.size(), 4u);
    // The first request waited for the connection, which gave it the next id.
    EXPECT_EQ(requests[1], "2:relay:cam-answer");
}

TEST_F(CloudHandlerTest, RefusalsFailuresSilenceAndGarbageFailTheRequest) {
    struct Case {
        const char* mode;
        int result;
        int errCode;
    };
    for (const Case& c :
         {Case{"refuse", -1, kCloudErrRefused}, Case{"fail", -1, kCloudErrFailed},
          Case{"silent", -1, kCloudErrTimeout}, Case{"garbage", -1, kCloudErrTimeout},
          Case{"short", -1, kCloudErrTimeout}, Case{"close", -1, kCloudErrTimeout}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(sim_.command(std::string("mode ") + c.mode), "ok");
        const std::string gid = std::string("cam-") + c.mode;
        ask(gid);
        Done d = waitDone(gid, 5000ms);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.errCode, c.errCode);
        // A null out pointer just asks whether a credential is cached; a failed request must leave
        // none.
        loop_->run([&] { EXPECT_EQ(handler_->haveAliToken(nullptr, gid.c_str()), -1); });
    }
    // A storage host that does not resolve, by either way.
    ASSERT_EQ(sim_.command("mode answer"), "ok");
    // The answer itself is good, but fakeLookup does not know the host it names, so the task must
    // still fail. SetUp starts a simulator for each test, so the changed host does not carry over.
    ASSERT_EQ(sim_.command("host nowhere cloud.test"), "ok");
    ask("cam-unresolved");
    Done d = waitDone("cam-unresolved");
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.errCode, kCloudErrResolve);
}

TEST_F(CloudHandlerTest, ARefusedConnectAndAStopCompleteEveryOpenRequest) {
    // The connect's log line gives the failure and the connect's error
    // number (none when there was no connect to make).
    {
        ScopedEnv nowhere("BREVALT_CLOUD_SVR_ADDRESS", "127.0.0.9");
        testing::internal::CaptureStderr();
        ask("cam-refused");
        Done d = waitDone("cam-refused");
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.errCode, CONN_ERR_REFUSED);
        EXPECT_NE(lines.find("id: 5, onConnected: -1, errno: " + std::to_string(ECONNREFUSED)),
                  std::string::npos)
            << lines;
    }
    {
        ScopedEnv none("BREVALT_CLOUD_SVR_ADDRESS", "");  // no server to ask
        testing::internal::CaptureStderr();
        ask("cam-no-server");
        Done d = waitDone("cam-no-server");
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.errCode, CONN_ERR_SOCKET);
        EXPECT_NE(lines.find("id: 5, onConnected: -1, errno: 0"), std::string::npos) << lines;
    }
    ASSERT_EQ(sim_.command("mode silent"), "ok");
    ask("cam-open1");
    ask("cam-open2");
    ASSERT_TRUE(waitUntil([&] { return sim_.words("requests").size() == 3; }, 3000ms));
    loop_->run([&] { handler_->stop(); });
    for (const char* gid : {"cam-open1", "cam-open2"}) {
        Done d = waitDone(gid, 2000ms);
        EXPECT_EQ(d.result, -1) << gid;
        EXPECT_EQ(d.errCode, kCloudErrStopped) << gid;
    }
    loop_->run([&] {
        EXPECT_EQ(handler_->pendingCount(), 0u);
        sp<AliCloudTask> late = new AliCloudTask("relay", "late");
        EXPECT_EQ(handler_->postTask(late), -1);  // not started
    });
}

TEST_F(CloudHandlerTest, APlainRequestGoesOutOnTheOpenConnection) {
    loop_->run([&] {
        sp<AliCloudTask> task = new AliCloudTask("relay", "cam-plain");
        EXPECT_EQ(handler_->sendReq(task), -1);  // no connection to write on
    });
    // A request the server leaves unanswered holds the connection open for
    // the 20 s (0.5 s of real time) the handler waits for its answer.
    ASSERT_EQ(sim_.command("mode silent"), "ok");
    bool sent = false;
    for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
        const size_t before = sim_.words("requests").size();
        ask("cam-held" + std::to_string(attempt));
        ASSERT_TRUE(waitUntil([&] { return sim_.words("requests").size() > before; }, 3000ms));
        loop_->run([&] {
            sp<AliCloudTask> task = new AliCloudTask("relay", "cam-plain");
            task->setReqid(77);
            sent = handler_->sendReq(task) == 0;
        });
    }
    ASSERT_TRUE(sent);
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::vector<std::string> requests = sim_.words("requests");
            return std::find(requests.begin(), requests.end(), "77:relay:cam-plain") !=
                   requests.end();
        },
        3000ms));
}

TEST_F(CloudHandlerTest, AStorageHostResolvedAtOnceCompletesTheTaskOrMarksIt) {
    struct Case {
        const char* gid;
        // null: the task has no credential. "-nowhere.-" is refused by the
        // look-up itself, without a query to any name server.
        const char* host;
        const char* domain;
        bool resolves;
        const char* line;
    };
    const Case cases[] = {
        {"cam-direct", "127.0.0", "3", true,
         "TevoCloudSvrHandler::onTokenDone resolveIP 127.0.0.3 --> 127.0.0.3"},
        {"cam-bad-name", "-nowhere", "-", false, "TevoCloudSvrHandler::onTokenDone resolveIP fail"},
        {"cam-no-token", nullptr, nullptr, false,
         "TevoCloudSvrHandler::onTokenDone resolveIP fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gid);
        sp<AliCloudTask> task = new AliCloudTask("relay", c.gid);
        task->setCallback(onDone, nullptr, nullptr);
        if (c.host != nullptr) {
            sp<AliToken> token = new AliToken;
            std::strcpy(token->reply.host, c.host);
            std::strcpy(token->reply.domain, c.domain);
            // Stamped as a reply's arrival stamps it; left at 0 the cache
            // would take it for expired once the clock is past its life.
            token->receivedS = clock_->nowUs() / 1000000;
            task->setAliToken(token);
        }
        testing::internal::CaptureStderr();
        loop_->run([&] { handler_->onTokenDone(task); });
        loop_->run([] {});  // a completion it posted has run by now
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        sp<AliToken> cached;
        loop_->run([&] { EXPECT_EQ(handler_->haveAliToken(&cached, c.gid), c.resolves ? 0 : -1); });
        bool completed;
        {
            std::lock_guard<std::mutex> hold(gMutex);
            completed = gDone.count(c.gid) == 1;
        }
        EXPECT_EQ(completed, c.resolves);
        if (c.resolves) {
            Done d = waitDone(c.gid);
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.address, "127.0.0.3");
            ASSERT_NE(cached, nullptr);
            EXPECT_STREQ(cached->address, "127.0.0.3");
        } else {
            EXPECT_EQ(task->getErrCode(), kCloudErrResolveTimeout);
        }
    }
}

TEST(CloudTokenCacheTest, ACredentialIsHandedOutFor3300Seconds) {
    // Time moves only through advanceUs(), so the limit can be checked to the second.
    ManualClock clock;
    ScopedClock installed(&clock);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    // The handler is never started, and the cache calls below need neither a resolver nor a
    // station lookup.
    sp<TevoCloudSvrHandler> handler = new TevoCloudSvrHandler(env, 1, nullptr, nullptr);
    EXPECT_EQ(handler->postTask(new AliCloudTask("relay", "cam")), -1);  // not started
    sp<AliToken> token = new AliToken;
    token->receivedS = clock.nowUs() / 1000000;
    handler->addAliToken("cam", token);
    sp<AliToken> out;
    // The LL matters: 3300 times 1000000 is 3300000000, more than a 32-bit int can hold.
    clock.advanceUs(3300LL * 1000000);
    EXPECT_EQ(handler->haveAliToken(&out, "cam"), 0);
    EXPECT_EQ(out, token);
    clock.advanceUs(1000000);
    // Cleared first, so that the null check below shows that a miss hands out nothing.
    out = nullptr;
    EXPECT_EQ(handler->haveAliToken(&out, "cam"), -1);  // 3301 s: removed
    EXPECT_EQ(out, nullptr);
    handler->addAliToken("cam", token);
    handler->removeAliToken("cam");
    EXPECT_EQ(handler->haveAliToken(&out, "cam"), -1);
    handler = nullptr;
    env->stop();
}

}  // namespace
}  // namespace mirado
