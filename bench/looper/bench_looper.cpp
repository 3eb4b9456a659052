// Messages per second posted from 1, 4 and 16 threads to one looper and delivered,
// and the post-to-delivery latency, beside a plain mutex and condition variable queue
// in the same run. Every frame of the relay crosses a looper.
//
//   bench_looper [messages per run, default 200000] [runs per case, default 5]
//   bench_looper N RUNS looper|plainmsg|plain THREADS [PACE_US]   one case only
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/foundation/a_handler.h"
#include "relay/foundation/a_looper.h"
#include "relay/foundation/a_message.h"

using namespace mirado;
using Clock = std::chrono::steady_clock;

namespace {

// Posting and receiving threads both read this monotonic clock, so their stamps can be subtracted
// from each other.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The zero defaults matter to best(), which starts from an empty Result and replaces it with the
// first run that has a higher throughput.
struct Result {
    double messagesPerSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
};

// Collects the latencies of one run on the receiving thread and wakes the runner at the
// end.
class Sink {
  public:
    // Reserving up front keeps reallocation out of the measured time. The expected count must
    // equal the number of messages really posted: with fewer deliveries waitDoneNs() would never
    // return.
    explicit Sink(size_t expected) : expected_(expected) { latenciesNs_.reserve(expected); }
    // Must be called from one thread only, since the vector is filled without the lock. Only the
    // last message locks, which keeps the sink's own cost out of the comparison; that lock also
    // makes the finished vector visible to the thread that wakes in waitDoneNs().
    void received(int64_t postedNs) {
        latenciesNs_.push_back(nowNs() - postedNs);
        if (latenciesNs_.size() == expected_) {
            std::lock_guard<std::mutex> hold(lock_);
            doneNs_ = nowNs();
            done_ = true;
            cond_.notify_all();
        }
    }
    int64_t waitDoneNs() {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate covers the case where the last message arrived before the runner began to
        // wait.
        cond_.wait(hold, [&] { return done_; });
        return doneNs_;
    }
    // Call it only after waitDoneNs() and with at least one latency recorded; it sorts the vector
    // in place. For 200000 messages in 0.1 s the throughput is 2000000 per second, the median is
    // element 100000 and the 99th percentile element 198000.
    Result result(int64_t startNs) {
        std::sort(latenciesNs_.begin(), latenciesNs_.end());
        Result r;
        r.messagesPerSecond = expected_ * 1e9 / static_cast<double>(doneNs_ - startNs);
        r.medianUs = latenciesNs_[latenciesNs_.size() / 2] / 1000.0;
        r.p99Us = latenciesNs_[latenciesNs_.size() * 99 / 100] / 1000.0;
        return r;
    }

  private:
    const size_t expected_;
    std::vector<int64_t> latenciesNs_;
    std::mutex lock_;
    std::condition_variable cond_;
    bool done_ = false;
    int64_t doneNs_ = 0;
};

// Posts `total` messages from `threads` threads through `postOne`, then waits for the
// sink. With a pace, each thread waits that long between its posts.
Result drive(size_t threads, size_t total, Sink& sink, std::chrono::microseconds pace,
             const std::function<void(int64_t)>& postOne) {
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    // The remainder is dropped: 10 messages on 4 threads make 2 each, 8 in all. Callers size their
    // sink with the same total / threads * threads, and the two must stay in step.
    const size_t each = total / threads;
    for (size_t t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            pthread_setname_np(pthread_self(), "poster");
            // Posters spin until all of them have been created, so that they start together and
            // the cost of creating threads is not measured.
            while (!go.load(std::memory_order_acquire)) {
            }
            for (size_t i = 0; i < each; ++i) {
                // The stamp is taken before postOne, so building the message counts towards its
                // latency.
                postOne(nowNs());
                if (pace.count()) std::this_thread::sleep_for(pace);
            }
        });
    }
    // Read before the posters are released, so no message can be posted ahead of the start time.
    const int64_t startNs = nowNs();
    go.store(true, std::memory_order_release);
    // The posters use this function's locals by reference and have to be joined before it returns.
    // Delivery may still lag behind them, hence the separate wait for the sink.
    for (auto& p : posters) p.join();
    sink.waitDoneNs();
    return sink.result(startNs);
}

// The sink pointer has to be set before the first message is posted, as it is used without a
// check.
struct BenchHandler : public AHandler {
    Sink* sink = nullptr;
    void onMessageReceived(const sp<AMessage>& msg) override {
        int64_t postedNs = 0;
        msg->findInt64("t", &postedNs);
        sink->received(postedNs);
    }
};

// Measures the looper with a fresh looper, handler and sink for each run. drive() returns only
// once the sink has everything, so unregistering and stopping afterwards cuts off no message.
Result runLooper(size_t threads, size_t total, std::chrono::microseconds pace) {
    sp<ALooper> looper = new ALooper;
    looper->setName("bench");
    sp<BenchHandler> handler = new BenchHandler;
    const ALooper::handler_id id = looper->registerHandler(handler);
    looper->start();
    Sink sink(total / threads * threads);
    handler->sink = &sink;
    // Each message is addressed by the handler's id alone, so the posting threads share no
    // reference to the handler.
    Result r = drive(threads, total, sink, pace, [id](int64_t postedNs) {
        sp<AMessage> msg = new AMessage(1, id);
        msg->setInt64("t", postedNs);
        msg->post();
    });
    looper->unregisterHandler(id);
    looper->stop();
    return r;
}

// The baseline: a deque under one mutex, a condition variable, one consumer thread.
class PlainQueue {
  public:
    explicit PlainQueue(Sink* sink) : sink_(sink), consumer_([this] { consume(); }) {}
    // The flag is set under the lock so that the consumer cannot miss it between testing its
    // condition and going to sleep. Items still queued are delivered before the thread ends.
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        cond_.notify_one();
        consumer_.join();
    }
    void post(uint32_t what, int64_t postedNs) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> hold(lock_);
            wasEmpty = queue_.empty();
            queue_.push_back(Item{what, postedNs});
        }
        // Waking the consumer only when the queue was empty is enough: there is just one, and it
        // looks at the queue again before it sleeps. Notifying after the lock is released spares
        // it from waking straight into a held lock.
        if (wasEmpty) cond_.notify_one();
    }

  private:
    // Takes 16 bytes on common 64-bit platforms: 4 for what, 4 of padding and 8 for the stamp.
    struct Item {
        uint32_t what;
        int64_t postedNs;
    };
    void consume() {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> hold(lock_);
                cond_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
                // The wait ended with an empty queue, so stopping_ must be set. Testing the queue
                // and not the flag is what drains the remaining items first.
                if (queue_.empty()) return;
                item = queue_.front();
                queue_.pop_front();
            }
            // Delivered outside the lock, so that posters are not held up by the sink.
            sink_->received(item.postedNs);
        }
    }
    Sink* sink_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    // Has to stay the last member: the thread starts during construction and uses the lock, the
    // condition variable, the queue and the flag at once, so these must already exist.
    std::thread consumer_;
};

// The same baseline carrying the messages the looper carries, built the same way: it
// shows what the looper adds to the cost of the messages themselves.
class PlainMessageQueue {
  public:
    explicit PlainMessageQueue(Sink* sink) : sink_(sink), consumer_([this] { consume(); }) {}
    ~PlainMessageQueue() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        cond_.notify_one();
        consumer_.join();
    }
    void post(const sp<AMessage>& msg) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> hold(lock_);
            wasEmpty = queue_.empty();
            queue_.push_back(msg);
        }
        if (wasEmpty) cond_.notify_one();
    }

  private:
    void consume() {
        for (;;) {
            // Declared inside the loop so that its reference is given up after each delivery and
            // not held while waiting for the next message.
            sp<AMessage> msg;
            {
                std::unique_lock<std::mutex> hold(lock_);
                cond_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                msg = std::move(queue_.front());
                queue_.pop_front();
            }
            int64_t postedNs = 0;
            msg->findInt64("t", &postedNs);
            sink_->received(postedNs);
        }
    }
    Sink* sink_;
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<sp<AMessage>> queue_;
    bool stopping_ = false;
    // Last for the same reason as in PlainQueue: its thread uses the members above as soon as it
    // starts.
    std::thread consumer_;
};

Result runPlainMessages(size_t threads, size_t total, std::chrono::microseconds pace) {
    // The sink comes before the queue so that it is destroyed after it: the queue's destructor
    // joins the consumer, which may still be returning from its last call into the sink.
    Sink sink(total / threads * threads);
    PlainMessageQueue queue(&sink);
    return drive(threads, total, sink, pace, [&queue](int64_t postedNs) {
        // Target 0 stands in for a handler id, because this message is never posted to a looper;
        // the queue's own consumer reads it.
        sp<AMessage> msg = new AMessage(1, 0);
        msg->setInt64("t", postedNs);
        queue.post(msg);
    });
}

Result runPlain(size_t threads, size_t total, std::chrono::microseconds pace) {
    Sink sink(total / threads * threads);
    PlainQueue queue(&sink);
    return drive(threads, total, sink, pace,
                 [&queue](int64_t postedNs) { queue.post(1, postedNs); });
}

// The best throughput of several runs, with the latencies of that run.
Result best(const std::function<Result()>& run, int runs) {
    Result top;
    for (int i = 0; i < runs; ++i) {
        Result r = run();
        // The median and 99th percentile come along with the fastest run, so they are not
        // necessarily the lowest seen. With no runs the result stays all zeros.
        if (r.messagesPerSecond > top.messagesPerSecond) top = r;
    }
    return top;
}

// The two ratio columns divide the looper's throughput by each baseline's: 1500000 against 2000000
// messages per second prints 0.75, and above 1 the looper is faster.
void printRow(const char* what, const Result& looper, const Result& plainMsg, const Result& plain) {
    printf("%-16s %10.0f %10.0f %10.0f  %6.2f %6.2f   %8.1f %8.1f %8.1f   %9.1f %9.1f %9.1f\n",
           what, looper.messagesPerSecond, plainMsg.messagesPerSecond, plain.messagesPerSecond,
           looper.messagesPerSecond / plainMsg.messagesPerSecond,
           looper.messagesPerSecond / plain.messagesPerSecond, looper.medianUs, plainMsg.medianUs,
           plain.medianUs, looper.p99Us, plainMsg.p99Us, plain.p99Us);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200000;
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    // Single-case mode needs both the kind and the thread count; with the kind alone the full
    // table runs.
    if (argc > 4) {
        const size_t threads = strtoul(argv[4], nullptr, 10);
        const auto pace = std::chrono::microseconds(argc > 5 ? atoi(argv[5]) : 0);
        const std::string kind = argv[3];
        Result r = best(
            [&] {
                if (kind == "looper") return runLooper(threads, total, pace);
                if (kind == "plainmsg") return runPlainMessages(threads, total, pace);
                return runPlain(threads, total, pace);
            },
            runs);
        printf("%s %zu threads: %.0f msg/s, median %.1f us, p99 %.1f us\n", argv[3], threads,
               r.messagesPerSecond, r.medianUs, r.p99Us);
        return 0;
    }
    printf("%zu messages per run, best of %d runs.\n", total, runs);
    printf(
        "L: looper. M: plain mutex+condition_variable queue carrying the same messages\n"
        "(sp<AMessage>, built the same way). Q: the same queue carrying bare 16-byte items.\n"
        "Throughput in messages per second; latency from post to delivery in us.\n\n");
    printf("%-16s %10s %10s %10s  %6s %6s   %8s %8s %8s   %9s %9s %9s\n", "posting threads",
           "L msg/s", "M msg/s", "Q msg/s", "L/M", "L/Q", "med L", "med M", "med Q", "p99 L",
           "p99 M", "p99 Q");
    bool reachedHalf = true;
    for (size_t threads : {1, 4, 16}) {
        Result looper = best([&] { return runLooper(threads, total, {}); }, runs);
        Result plainMsg = best([&] { return runPlainMessages(threads, total, {}); }, runs);
        Result plain = best([&] { return runPlain(threads, total, {}); }, runs);
        char label[32];
        snprintf(label, sizeof label, "%zu (flood)", threads);
        printRow(label, looper, plainMsg, plain);
        // The verdict compares the looper with the queue carrying the same messages, not with the
        // bare items, and one flood case below half is enough to turn it.
        if (looper.messagesPerSecond < 0.5 * plainMsg.messagesPerSecond) reachedHalf = false;
    }
    // Latency without queueing: one poster, a message every 50 microseconds.
    const size_t paced = std::min<size_t>(total, 20000);
    const auto pace = std::chrono::microseconds(50);
    Result looper = best([&] { return runLooper(1, paced, pace); }, 1);
    Result plainMsg = best([&] { return runPlainMessages(1, paced, pace); }, 1);
    Result plain = best([&] { return runPlain(1, paced, pace); }, 1);
    // Pacing limits throughput to about 20000 messages per second whatever the queue, so only the
    // latency columns tell the queues apart in this row. It has no part in the verdict below.
    printRow("1 (paced 50 us)", looper, plainMsg, plain);
    printf("\nlooper throughput %s half of the message queue's (L/M >= 0.5) in every flood case\n",
           reachedHalf ? "reaches" : "does NOT reach");
    return 0;
}
