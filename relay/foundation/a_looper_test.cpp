#include "relay/foundation/a_looper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/wait_until.h"
#include "relay/foundation/a_buffer.h"
#include "relay/foundation/a_handler.h"
#include "relay/foundation/a_handler_reflector.h"
#include "relay/foundation/a_looper_roster.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/clock.h"
#include "relay/foundation/string8.h"

using namespace mirado;

// A message code from up to four letters, first letter in the top byte.
constexpr uint32_t W(const char* s) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && s[i]; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
}
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr auto kPatience = 20s;  // generous: the machine may be loaded

// Records what it receives; tests wait for a count of deliveries.
struct Recorder : public AHandler {
    void onMessageReceived(const sp<AMessage>& msg) override {
        if (inside.fetch_add(1) != 0) parallel.store(true);
        if (onReceive) onReceive(msg);
        {
            std::lock_guard<std::mutex> hold(lock);
            whats.push_back(msg->what());
            messages.push_back(msg);
            threads.push_back(std::this_thread::get_id());
        }
        inside.fetch_sub(1);
        changed.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds patience = kPatience) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, patience, [&] { return whats.size() >= count; });
    }
    std::vector<uint32_t> received() {
        std::lock_guard<std::mutex> hold(lock);
        return whats;
    }
    std::function<void(const sp<AMessage>&)> onReceive;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> whats;
    std::vector<sp<AMessage>> messages;
    std::vector<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> parallel{false};
};

struct Tracked : public RefBase {
    explicit Tracked(std::atomic<int>* alive) : alive_(alive) { alive_->fetch_add(1); }
    ~Tracked() override { alive_->fetch_sub(1); }
    std::atomic<int>* alive_;
};

// A hand-driven clock that counts the looper's timed waits: a wait begins
// only after the looper has looked at its queue, so two more waits prove it
// has handled everything due and found the rest not yet due.
class WaitCountingClock : public ManualClock {
  public:
    int64_t realWaitNs(int64_t clockNs) override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++waits_;
        }
        changed_.notify_all();
        return ManualClock::realWaitNs(clockNs);
    }
    // Waits until the looper began `more` timed waits after this call.
    bool waitForWaits(int more) {
        std::unique_lock<std::mutex> hold(lock_);
        const long target = waits_ + more;
        return changed_.wait_for(hold, kPatience, [&] { return waits_ >= target; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    long waits_ = 0;
};

class LooperTest : public testing::Test {
  protected:
    void SetUp() override {
        looper = new ALooper;
        looper->setName("LooperTest");
        handler = new Recorder;
        id = looper->registerHandler(handler);
        ASSERT_GT(id, 0);
        ASSERT_EQ(looper->start(), OK);
    }
    void TearDown() override {
        looper->unregisterHandler(id);
        looper->stop();
        looper.clear();
        SetClock(nullptr);  // only now: the looper's thread may read the clock until it ends
    }
    // Installs a clock that lives until the looper has stopped.
    template <typename C, typename... Args>
    C& useClock(Args... args) {
        auto clock = std::make_unique<C>(args...);
        C& ref = *clock;
        clock_ = std::move(clock);
        SetClock(&ref);
        return ref;
    }
    void post(uint32_t what, int64_t delayUs) { (new AMessage(what, id))->post(delayUs); }
    // Installs the hand-driven clock whose waits settle() watches.
    WaitCountingClock& useManualClock() { return *(watched_ = &useClock<WaitCountingClock>()); }
    // Returns once the looper has handled all that is due on the hand-driven
    // clock and waits for the rest, so a check that nothing more arrived can
    // fail when the looper delivers too early.
    void settle() { ASSERT_TRUE(watched_->waitForWaits(2)) << "the looper never waited"; }

    std::unique_ptr<Clock> clock_;  // declared first: destroyed after the looper
    WaitCountingClock* watched_ = nullptr;
    sp<ALooper> looper;
    sp<Recorder> handler;
    ALooper::handler_id id = 0;
};

}  // namespace

TEST_F(LooperTest, DeliversInDueOrderAndEqualDueTimesInPostingOrder) {
    ManualClock& clock = useManualClock();
    post('A', 3'000'000);
    post('B', 1'000'000);
    post('C', 2'000'000);
    post('D', 1'000'000);  // due exactly with B, posted after it
    post('E', 0);
    post('F', -5);  // a negative delay is no delay
    ASSERT_TRUE(handler->waitFor(2));
    settle();
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{'E', 'F'}));
    clock.advanceUs(1'000'000);
    ASSERT_TRUE(handler->waitFor(4));
    clock.advanceUs(5'000'000);
    ASSERT_TRUE(handler->waitFor(6));
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{'E', 'F', 'B', 'D', 'C', 'A'}));
    for (auto thread : handler->threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(LooperTest, DelayedMessagesWaitForTheirTimeAndAnEarlierOneWakesTheLooper) {
    ManualClock& clock = useManualClock();
    post(W("late"), 60'000'000);  // one minute on the installed clock
    settle();
    post(W("now"), 0);  // goes in front of the queue and wakes the looper
    ASSERT_TRUE(handler->waitFor(1));
    settle();
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("now")}));
    clock.advanceUs(59'999'999);
    settle();
    EXPECT_EQ(handler->received().size(), 1u) << "one microsecond early";
    clock.advanceUs(1);
    ASSERT_TRUE(handler->waitFor(2));
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("now"), W("late")}));
}

TEST_F(LooperTest, ADelayBeyondTheClocksRangeIsNeverDueAndHoldsNothingUp) {
    ManualClock& clock = useManualClock();
    clock.advanceUs(1'000'000);  // the sum below would wrap from any later time
    post(W("huge"), INT64_MAX);
    post(W("soon"), 1'000'000);
    settle();
    EXPECT_TRUE(handler->received().empty());
    clock.advanceUs(1'000'000);
    ASSERT_TRUE(handler->waitFor(1));
    settle();
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("soon")}));
}

TEST_F(LooperTest, AFasterClockRunsLongPeriodsInMilliseconds) {
    useClock<ScaledClock>(1000);
    auto start = std::chrono::steady_clock::now();
    post(W("min"), 60'000'000);
    ASSERT_TRUE(handler->waitFor(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(LooperTest, MessagesPostedFromManyThreadsAreDeliveredOneAtATime) {
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) post(static_cast<uint32_t>(t * 1000 + i), 0);
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(handler->waitFor(800));
    EXPECT_FALSE(handler->parallel.load());
    std::vector<int> lastOfPoster(4, -1);
    for (uint32_t what : handler->received()) {
        int poster = static_cast<int>(what / 1000), index = static_cast<int>(what % 1000);
        EXPECT_GT(index, lastOfPoster[poster]) << "one poster's messages keep their order";
        lastOfPoster[poster] = index;
    }
}

TEST_F(LooperTest, AMessagePostedTwiceArrivesTwiceAsTheSameObject) {
    sp<AMessage> msg = new AMessage(W("twic"), id);
    msg->post();
    msg->post();
    ASSERT_TRUE(handler->waitFor(2));
    std::lock_guard<std::mutex> hold(handler->lock);
    EXPECT_EQ(handler->messages[0].get(), msg.get());
    EXPECT_EQ(handler->messages[1].get(), msg.get());
}

TEST_F(LooperTest, AHandlerUnregisteredWhileMessagesAreQueuedReceivesNone) {
    ManualClock& clock = useManualClock();
    std::atomic<int> alive{0};
    for (int i = 0; i < 3; ++i) {
        sp<AMessage> msg = new AMessage(W("gone"), id);
        msg->setObject("payload", new Tracked(&alive));
        msg->post(1'000'000);
    }
    settle();
    looper->unregisterHandler(id);
    EXPECT_EQ(handler->id(), 0);
    CaptureStdout();
    clock.advanceUs(2'000'000);
    // Each is reported and then released: once none is alive, all were seen.
    EXPECT_TRUE(brevalt::waitUntil([&] { return alive.load() == 0; }, kPatience));
    fflush(stdout);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(alive.load(), 0) << "the messages were dropped and released";
    EXPECT_TRUE(handler->received().empty());
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("[ALooperRoster] failed to deliver message. Target "
                                       "handler not registered.\n",
                                       at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u) << out;
}

TEST_F(LooperTest, PostsToUnknownTargetsAreDroppedSilently) {
    CaptureStdout();
    EXPECT_EQ(looperRoster().postMessage(new AMessage(1, 0)), ERR_NOT_FOUND);
    EXPECT_EQ(looperRoster().postMessage(new AMessage(1, 999999)), ERR_NOT_FOUND);
    (new AMessage(1, 999999))->post();
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Marks the end of the thread that first names it (thread_local): once that
// thread has ended, it delivers nothing more.
struct ThreadEnd {
    std::promise<void>* ended = nullptr;
    ~ThreadEnd() {
        if (ended) ended->set_value();
    }
};

TEST_F(LooperTest, StopFromAHandlerReturnsAtOnceAndNothingFollows) {
    std::atomic<status_t> stopResult{ERR_UNKNOWN};
    std::promise<void> loopThreadEnded;
    handler->onReceive = [&](const sp<AMessage>& msg) {
        if (msg->what() != W("stop")) return;
        stopResult.store(looper->stop());
        static thread_local ThreadEnd end;
        end.ended = &loopThreadEnded;
    };
    post(W("stop"), 0);
    post(W("next"), 0);
    // A stop that waited for its own delivery, or a loop that went on after it,
    // keeps the loop's thread alive, or lets it deliver "next" before it ends.
    ASSERT_EQ(loopThreadEnded.get_future().wait_for(kPatience), std::future_status::ready)
        << "the loop's thread did not end after the stop";
    EXPECT_EQ(stopResult.load(), OK);
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("stop")}));
    EXPECT_EQ(looper->stop(), ERR_INVALID_OPERATION) << "already stopped";

    ASSERT_EQ(looper->start(), OK) << "a stopped looper starts again";
    ASSERT_TRUE(handler->waitFor(2)) << "and delivers what stayed queued";
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("stop"), W("next")}));
}

TEST_F(LooperTest, StopFromAnotherThreadWaitsForTheDeliveryInProgress) {
    std::atomic<bool> inHandler{false}, release{false}, handlerDone{false};
    handler->onReceive = [&](const sp<AMessage>& msg) {
        if (msg->what() != W("slow")) return;
        inHandler.store(true);
        while (!release.load()) std::this_thread::sleep_for(1ms);
        handlerDone.store(true);
    };
    post(W("slow"), 0);
    post(W("more"), 0);
    while (!inHandler.load()) std::this_thread::sleep_for(1ms);
    std::atomic<bool> stopping{false}, stopped{false};
    std::thread stopper([&] {
        stopping.store(true);
        EXPECT_EQ(looper->stop(), OK);
        stopped.store(true);
        EXPECT_TRUE(handlerDone.load()) << "stop returned only after the delivery";
    });
    while (!stopping.load()) std::this_thread::yield();
    EXPECT_FALSE(stopped.load()) << "stop returned while the delivery still ran";
    release.store(true);
    stopper.join();
    // stop() has returned: the loop is over, and the queued message stays.
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("slow")}));
}

TEST_F(LooperTest, StartTwiceAndStopOfAnIdleLooperAreRefused) {
    EXPECT_EQ(looper->start(), ERR_INVALID_OPERATION);
    sp<ALooper> idle = new ALooper;
    EXPECT_EQ(idle->stop(), ERR_INVALID_OPERATION);
}

TEST_F(LooperTest, DestroyingALooperReleasesQueuedMessagesUndelivered) {
    std::atomic<int> alive{0};
    {
        sp<AMessage> msg = new AMessage(W("wait"), id);
        msg->setObject("payload", new Tracked(&alive));
        msg->post(3'600'000'000LL);  // an hour
    }
    EXPECT_EQ(alive.load(), 1);
    looper->unregisterHandler(id);
    looper->stop();
    looper.clear();
    EXPECT_EQ(alive.load(), 0);
    EXPECT_TRUE(handler->received().empty());
    looper = new ALooper;  // for TearDown
}

TEST_F(LooperTest, RegisteringTwiceIsAFailedCheck) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(looper->registerHandler(handler), ERR_INVALID_OPERATION);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[ALooperRoster] libstagefright/foundation/ALooperRoster:39 CHECK(!\"A handler "
              "must only be registered once.\") failed.\n");
    EXPECT_EQ(handler->id(), id) << "the first registration stays";
}

TEST(LooperRoster, IdsGrowAndAreNeverReused) {
    sp<ALooper> looper = new ALooper;
    sp<Recorder> a = new Recorder, b = new Recorder;
    ALooper::handler_id first = looper->registerHandler(a);
    looper->unregisterHandler(first);
    ALooper::handler_id second = looper->registerHandler(b);
    EXPECT_GE(first, 1);
    EXPECT_GT(second, first);
    looper->unregisterHandler(second);
    looper->unregisterHandler(second);  // ignored
}

TEST(LooperRoster, ANewLooperSweepsTheEntriesOfDeadLoopers) {
    sp<Recorder> handler = new Recorder;
    ALooper::handler_id id;
    {
        sp<ALooper> dead = new ALooper;
        id = dead->registerHandler(handler);
        ASSERT_EQ(dead->start(), OK);
        dead->stop();
    }
    CaptureStdout();
    sp<ALooper> fresh = new ALooper;
    fflush(stdout);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[ALooperRoster] Unregistering stale handler " + std::to_string(id) + "\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(looperRoster().findLooper(id));
}

TEST(LooperRoster, DeliveryToAHandlerThatIsGoneIsReported) {
    sp<ALooper> looper = new ALooper;
    ALooper::handler_id id;
    {
        sp<Recorder> shortLived = new Recorder;
        id = looper->registerHandler(shortLived);
    }
    CaptureStdout();
    looperRoster().deliverMessage(new AMessage(1, id));
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "[ALooperRoster] failed to deliver message. Target handler " +
                                       std::to_string(id) + " registered, but object gone.\n");
}

namespace {
struct Owner : public RefBase {
    void onMessageReceived(const sp<AMessage>& msg) { received.fetch_add(msg->what()); }
    std::atomic<uint32_t> received{0};
};
}  // namespace

TEST(AHandlerReflector, ForwardsWhileTheOwnerLivesAndDropsAfter) {
    sp<Owner> owner = new Owner;
    sp<AHandlerReflector<Owner>> reflector = new AHandlerReflector<Owner>(owner.get());
    sp<ALooper> looper = new ALooper;
    ALooper::handler_id id = looper->registerHandler(reflector);
    ASSERT_EQ(looper->start(), OK);
    (new AMessage(5, id))->post();
    for (int i = 0; i < 20000 && owner->received.load() != 5; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(owner->received.load(), 5u);
    WeakPtr<Owner> weakOwner(owner);
    owner.clear();
    (new AMessage(7, id))->post();  // dropped: the owner is gone
    looper->unregisterHandler(id);
    looper->stop();
    EXPECT_FALSE(weakOwner.toStrong());
}

TEST(ALooperLocal, RunsOnTheCallingThreadUntilStopped) {
    sp<ALooper> looper = new ALooper;
    sp<Recorder> handler = new Recorder;
    ALooper::handler_id id = looper->registerHandler(handler);
    handler->onReceive = [&](const sp<AMessage>& msg) {
        if (msg->what() == W("end")) {
            EXPECT_EQ(looper->stop(), OK);
        }
    };
    (new AMessage(W("one"), id))->post();
    (new AMessage(W("end"), id))->post();
    (new AMessage(W("late"), id))->post(1'000'000);
    EXPECT_EQ(looper->start(true), OK);  // returns once stopped
    EXPECT_EQ(handler->received(), (std::vector<uint32_t>{W("one"), W("end")}));
    EXPECT_EQ(handler->threads[0], std::this_thread::get_id());
    looper->unregisterHandler(id);
}

TEST(ABufferFarewell, IsPostedWhenTheBufferGoes) {
    sp<ALooper> looper = new ALooper;
    sp<Recorder> handler = new Recorder;
    ALooper::handler_id id = looper->registerHandler(handler);
    ASSERT_EQ(looper->start(), OK);
    {
        sp<ABuffer> buffer = new ABuffer(8);
        buffer->setFarewellMessage(new AMessage(W("bye"), id));
    }
    EXPECT_TRUE(handler->waitFor(1));
    looper->unregisterHandler(id);
    looper->stop();
}

TEST(AMessageReply, PostAndAwaitResponseGetsTheHandlersReply) {
    sp<ALooper> looper = new ALooper;
    sp<Recorder> handler = new Recorder;
    handler->onReceive = [](const sp<AMessage>& msg) {
        uint32_t replyID = 0;
        ASSERT_TRUE(msg->senderAwaitsResponse(&replyID));
        sp<AMessage> reply = new AMessage(W("rply"), 0);
        reply->setInt32("answer", 42);
        reply->postReply(replyID);
    };
    ALooper::handler_id id = looper->registerHandler(handler);
    ASSERT_EQ(looper->start(), OK);
    sp<AMessage> response;
    EXPECT_EQ((new AMessage(W("ask"), id))->postAndAwaitResponse(&response), OK);
    ASSERT_TRUE(response);
    int32_t answer = 0;
    EXPECT_TRUE(response->findInt32("answer", &answer));
    EXPECT_EQ(answer, 42);
    looper->unregisterHandler(id);
    looper->stop();
}

// An owner destroyed on its own looper's thread releases the looper from inside a
// delivery, with or without stopping it first; messages taken for delivery in the same
// step must then be released without touching the looper that is gone.
TEST(ALooperLifetime, ALooperReleasedInsideItsOwnDeliveryDropsTheRest) {
    for (bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped, then released" : "released");
        std::atomic<int> alive{0};
        sp<ALooper> holder = new ALooper;
        sp<Recorder> handler = new Recorder;
        ALooper::handler_id id = holder->registerHandler(handler);
        ManualClock clock;
        ScopedClock installed(&clock);
        for (int i = 0; i < 4; ++i) {
            sp<AMessage> msg = new AMessage(static_cast<uint32_t>(i), id);
            msg->setObject("payload", new Tracked(&alive));
            msg->post(1000);  // all due together, so one step takes them all
        }
        std::atomic<status_t> stopResult{ERR_UNKNOWN};
        handler->onReceive = [&](const sp<AMessage>& msg) {
            if (msg->what() != 0) return;
            holder->unregisterHandler(id);
            if (stopFirst) stopResult.store(holder->stop());
            holder.clear();  // the last reference: the looper ends on its own thread
        };
        WeakPtr<ALooper> weak(holder);
        ASSERT_EQ(holder->start(), OK);
        clock.advanceUs(1000);
        // The recorder keeps the one delivered message; the other three must be released.
        for (int i = 0; i < 20000 && alive.load() != 1; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(alive.load(), 1) << "undelivered messages were released";
        EXPECT_EQ(handler->received(), (std::vector<uint32_t>{0}));
        EXPECT_FALSE(weak.toStrong());
        EXPECT_EQ(stopResult.load(), stopFirst ? OK : ERR_UNKNOWN);
        std::this_thread::sleep_for(20ms);  // let the looper's thread end before the clock goes
    }
}

// A handler stops its own looper (which does not wait) while its owner releases the
// looper on another thread at once. Messages taken for delivery in the same step but
// not delivered must then be handled without touching the looper if it is gone. Run
// many times: the window is short (AddressSanitizer reports a miss).
TEST(ALooperLifetime, StopFromAHandlerRacingWithReleaseOnAnotherThread) {
    for (int round = 0; round < 300; ++round) {
        sp<ALooper> looper = new ALooper;
        sp<Recorder> handler = new Recorder;
        ALooper::handler_id id = looper->registerHandler(handler);
        std::atomic<bool> stopped{false};
        handler->onReceive = [&](const sp<AMessage>& msg) {
            if (msg->what() != 0) return;
            looper->stop();
            stopped.store(true, std::memory_order_release);
        };
        // Posted before the start, so one step takes all of them.
        for (uint32_t i = 0; i < 4; ++i) (new AMessage(i, id))->post();
        ALooper* raw = looper.get();
        std::thread releaser([&] {
            while (!stopped.load(std::memory_order_acquire)) {
            }
            looper.clear();
        });
        ASSERT_EQ(raw->start(), OK);
        releaser.join();
        ASSERT_TRUE(handler->waitFor(1));
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(handler->received(), (std::vector<uint32_t>{0}));
        looperRoster().unregisterHandler(id);
    }
}

// A plain handler whose owner releases it (without unregistering) is gone for the
// messages that follow, even those taken for delivery in the same step.
TEST(LooperRoster, AHandlerReleasedDuringAStepGetsNoFurtherMessages) {
    ManualClock clock;
    ScopedClock installed(&clock);
    sp<ALooper> looper = new ALooper;
    sp<Recorder> holder = new Recorder;
    Recorder* handler = holder.get();
    ALooper::handler_id id = looper->registerHandler(holder);
    std::atomic<bool> released{false};
    handler->onReceive = [&](const sp<AMessage>& msg) {
        if (msg->what() == 0) {
            holder.clear();  // the owner's last reference
            released.store(true);
        } else {
            ADD_FAILURE() << "message " << msg->what() << " reached a released handler";
        }
    };
    for (uint32_t i = 0; i < 3; ++i) (new AMessage(i, id))->post(1000);  // due together
    ASSERT_EQ(looper->start(), OK);
    CaptureStdout();
    clock.advanceUs(1000);
    for (int i = 0; i < 20000 && !released.load(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    looper->stop();
    fflush(stdout);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(released.load());
    EXPECT_NE(out.find("Target handler " + std::to_string(id) + " registered, but object gone."),
              std::string::npos)
        << out;
    EXPECT_FALSE(looperRoster().findLooper(id)) << "the dead entry is removed";
}

TEST(ALooperLifetime, PostsRacingTheLastReleaseOfTheLooperAreQueuedOrRefused) {
    // Posters keep going while the looper's last reference goes: each post either lands
    // in the queue (released undelivered with the looper) or finds no looper, and every
    // message is released exactly once.
    std::atomic<int> alive{0};
    for (int round = 0; round < 20; ++round) {
        sp<Recorder> handler = new Recorder;
        sp<ALooper> looper = new ALooper;
        const ALooper::handler_id id = looper->registerHandler(handler);
        std::atomic<bool> started{false};
        std::atomic<bool> refused{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; !refused.load(); ++i) {
                    sp<AMessage> msg = new AMessage(1, id);
                    msg->setObject("tracked", new Tracked(&alive));
                    if (looperRoster().postMessage(msg, 3'600'000'000LL) == ERR_NOT_FOUND) {
                        refused.store(true);
                    }
                    if (i == 50) started.store(true);
                }
            });
        }
        while (!started.load()) std::this_thread::yield();
        looper.clear();
        for (auto& poster : posters) poster.join();
        EXPECT_TRUE(handler->received().empty());
    }
    EXPECT_EQ(alive.load(), 0);
}

// The process ends (static destructors run) while a looper still delivers and
// another thread still posts: neither may touch a roster or a shared empty
// string that the exit has already destroyed.
TEST(ALooperLifetime, TheProcessEndsCleanlyWhileLoopersStillRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sp<ALooper> looper = new ALooper;
            sp<Recorder> handler = new Recorder;
            ALooper::handler_id id = looper->registerHandler(handler);
            handler->onReceive = [id](const sp<AMessage>& msg) {
                AString text;
                msg->findString("text", &text);
                String8 empty;
                String8 name(empty);
                name.append(text.c_str());
                sp<AMessage> next = new AMessage(W("loop"), id);
                next->setString("text", "", 0);
                next->post();
            };
            if (looper->start() != OK) std::_Exit(2);
            (new AMessage(W("loop"), id))->post();
            std::thread poster([id] {
                for (;;) {
                    sp<AMessage> msg = new AMessage(W("post"), id);
                    msg->setString("text", "posted");
                    msg->post();
                    std::this_thread::yield();
                }
            });
            poster.detach();
            if (!handler->waitFor(200)) std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

namespace {

// A handler whose destructor notes where it ran and, when that is inside
// unregisterHandler, checks that the roster is free for other threads.
struct RosterProbe : public AHandler {
    void onMessageReceived(const sp<AMessage>&) override {}
    ~RosterProbe() override {
        if (std::this_thread::get_id() != unregisterThread) return;
        ranInUnregister->fetch_add(1);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread([answered] {
            looperRoster().findLooper(0);
            answered->store(true);
        }).detach();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!answered->load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        if (!answered->load()) rosterBlocked->store(true);
    }
    std::thread::id unregisterThread;
    std::atomic<int>* ranInUnregister = nullptr;
    std::atomic<bool>* rosterBlocked = nullptr;
};

}  // namespace

// The owner drops its last reference while unregisterHandler runs: when the
// handler goes inside unregisterHandler, the roster must already be unlocked.
TEST(LooperRoster, AHandlerThatGoesDuringItsUnregistrationDoesNotHoldTheRoster) {
    sp<ALooper> looper = new ALooper;
    std::atomic<int> ranInUnregister{0};
    std::atomic<bool> rosterBlocked{false};
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 100000 && ranInUnregister.load() < 20 && !rosterBlocked.load() &&
                    std::chrono::steady_clock::now() < until;
         ++i) {
        sp<RosterProbe> owner = new RosterProbe;
        owner->unregisterThread = std::this_thread::get_id();
        owner->ranInUnregister = &ranInUnregister;
        owner->rosterBlocked = &rosterBlocked;
        const ALooper::handler_id id = looper->registerHandler(owner);
        std::atomic<bool> go{false};
        std::thread releaser([&] {
            while (!go.load()) {
            }
            owner.clear();
        });
        go.store(true);
        looper->unregisterHandler(id);
        releaser.join();
    }
    EXPECT_FALSE(rosterBlocked.load()) << "the handler was destroyed under the roster's lock";
    if (ranInUnregister.load() == 0) {
        GTEST_SKIP() << "the release never fell inside unregisterHandler on this run";
    }
}
