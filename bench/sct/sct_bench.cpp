// SCT benchmark: our client sends to our listener through the lossy relay.
//   transfer: 2 MB in 1342-byte messages
//   stream:   a camera-like 1 Mbit/s stream (25 frames/s, a key frame every
//             2 s) for 30 s
// each at 0, 1, 5 and 10% loss (both directions), once with the send buffer
// the relay's connections use (23 packets) and once with 100 packets.
// Run inside a network namespace: scripts/in-netns build/bench/sct/sct_bench
//   [--stream-seconds N] [--only transfer|stream] [--seed N]
//   [--buffer 23|100] [--loss 0|1|5|10]
// --buffer and --loss run only that row (the 10% row's goal needs the 0% row).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/test_support/lossy_udp_proxy.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPayload = 1342;                   // packet size 1400 -> MSS 1386 -> 1342 bytes
constexpr double kFastestIntervalS = 0.0033333;  // pacing floor per packet
constexpr double kAckPeriodS = 0.2;              // ACK every 150 ms, checked on 100 ms steps

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

struct Result {
    double seconds = 0, goodput = 0, ceiling = 0, resentShare = 0, p99Ms = 0, cpuPerMb = 0;
    uint64_t bytes = 0;
    bool ok = true;
};

double Ceiling(int packets) {
    // Every 16th packet leaves right behind the one before (a probe pair).
    double pacing = kPayload * 16 / (15 * kFastestIntervalS);
    double buffer = packets * kPayload / kAckPeriodS;
    return std::min(pacing, buffer);
}

// One run: messages[i] = size, due[i] = send time offset (ns) or -1 for "as fast as possible".
Result Run(int bufferPackets, double loss, const std::vector<int>& sizes,
           const std::vector<int64_t>& due, uint64_t seed) {
    Result r;
    sct_test::SctEnd listener = sct_test::OpenListener();
    sct_test::LossyUdpProxy proxy;
    sct_test::ImpairOptions impair;
    impair.drop = loss;
    impair.seed = seed;
    if (listener.id == 0 || !proxy.Start(listener.port, impair)) {
        r.ok = false;
        return r;
    }
    sct_test::SctEnd client = sct_test::OpenClient(bufferPackets * kPayload);
    if (client.id == 0 || SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 10000) != 1) {
        r.ok = false;
        return r;
    }
    int accepted = SCTAcceptTimeOut(listener.id, nullptr, nullptr, 10000);
    int limitBytes = 0;
    SCTGetOption(client.id, SCT_OPT_SEND_BUFFER, &limitBytes);
    r.ceiling = Ceiling(limitBytes / kPayload);

    const size_t count = sizes.size();
    std::vector<int64_t> stamp(count, 0);
    std::vector<double> latencyMs(count, 0);
    double cpuStart = CpuSeconds(), proxyCpuStart = proxy.cpuSeconds();
    int64_t start = NowNs();
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        std::vector<uint8_t> m;
        for (size_t i = 0; i < count && !failed; ++i) {
            if (due[i] >= 0) {
                int64_t wait = start + due[i] - NowNs();
                if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
            }
            m.assign(static_cast<size_t>(sizes[i]), static_cast<uint8_t>(i));
            uint32_t index = static_cast<uint32_t>(i);
            std::memcpy(m.data(), &index, std::min<size_t>(4, m.size()));
            // Latency counts from the frame's capture time for the stream, from the
            // moment the message was handed over for the transfer.
            int64_t t = due[i] >= 0 ? start + due[i] : NowNs();
            stamp[i] = t;
            if (SCTSendTimeOut(client.id, m.data(), sizes[i], 60000) != sizes[i]) failed = true;
        }
    });
    std::vector<uint8_t> buf(1 << 20);
    int64_t last = start;
    for (size_t i = 0; i < count; ++i) {
        int n = -1;
        while (n == -1 && !failed)
            n = SCTRecvTimeOut(accepted, buf.data(), static_cast<int>(buf.size()), 1070);
        if (n != sizes[i]) {
            failed = true;
            break;
        }
        uint32_t index = 0;
        std::memcpy(&index, buf.data(), std::min<size_t>(4, static_cast<size_t>(n)));
        if (index != static_cast<uint32_t>(i) && n >= 4) {
            failed = true;
            break;
        }
        last = NowNs();
        latencyMs[i] = (last - stamp[i]) / 1e6;
        r.bytes += static_cast<uint64_t>(n);
    }
    sender.join();
    r.ok = !failed;
    double cpu = CpuSeconds() - cpuStart - (proxy.cpuSeconds() - proxyCpuStart);
    r.seconds = (last - start) / 1e9;
    r.goodput = r.bytes / std::max(r.seconds, 1e-9);
    SCTCounters c;
    SCTTestGetCounters(client.id, &c);
    r.resentShare = c.dataPacketsSent ? double(c.dataPacketsResent) /
                                            double(c.dataPacketsSent + c.dataPacketsResent)
                                      : 0;
    std::sort(latencyMs.begin(), latencyMs.end());
    r.p99Ms = latencyMs[std::min(count - 1, count * 99 / 100)];
    r.cpuPerMb = cpu / (r.bytes / 1e6);
    // The sender closes first and the relay stays up until its last ACK is in,
    // so no closed socket lingers into the next run.
    int closing = client.id;
    sct_test::CloseEnd(client);
    int state = 0;
    for (int i = 0; i < 100 && SCTGetOption(closing, SCT_OPT_STATE, &state) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SCTClose(&accepted);
    sct_test::CloseEnd(listener);
    proxy.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return r;
}

void Transfer(std::vector<int>* sizes, std::vector<int64_t>* due) {
    const int total = 2 * 1024 * 1024;
    for (int sent = 0; sent < total; sent += kPayload) {
        sizes->push_back(std::min(kPayload, total - sent));
        due->push_back(-1);
    }
}

void Stream(int seconds, std::vector<int>* sizes, std::vector<int64_t>* due) {
    // 1 Mbit/s: 250000 bytes per 2-s group of 50 frames; the key frame is 20000.
    const int frames = seconds * 25;
    const int keyFrame = 20000, otherFrame = (250000 - keyFrame) / 49;
    for (int f = 0; f < frames; ++f) {
        sizes->push_back(f % 50 == 0 ? keyFrame : otherFrame);
        due->push_back(int64_t{f} * 40000000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int streamSeconds = 30;
    std::string only;
    uint64_t seed = 7;
    int onlyBuffer = -1, onlyLossPercent = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::printf(
                "usage: sct_bench [--stream-seconds N] [--only transfer|stream] [--seed N]\n"
                "                 [--buffer 23|100] [--loss 0|1|5|10]\n");
            return 0;
        }
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--buffer") onlyBuffer = std::atoi(argv[i + 1]);
        if (a == "--loss") onlyLossPercent = std::atoi(argv[i + 1]);
        if (a == "--stream-seconds") streamSeconds = std::atoi(argv[i + 1]);
        if (a == "--only") only = argv[i + 1];
        if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    startup();
    std::printf(
        "ceiling = min(pacing 16 x 1342 B / (15 x 3.333 ms), buffer N x 1342 B / 0.2 s ACK period);"
        " stream: also <= offered 125 kB/s\n");
    std::printf("%-8s %-7s %5s %9s %9s %8s %9s %7s %8s %9s %9s  %s\n", "run", "buffer", "loss",
                "time s", "kB/s", "ceil kB/s", "of ceil", "resent", "p99 ms", "cpu s/MB", "goal",
                "verdict");
    bool allMet = true;
    for (const char* kind : {"transfer", "stream"}) {
        if (!only.empty() && only != kind) continue;
        std::vector<int> sizes;
        std::vector<int64_t> due;
        bool stream = std::strcmp(kind, "stream") == 0;
        if (stream) {
            Stream(streamSeconds, &sizes, &due);
        } else {
            Transfer(&sizes, &due);
        }
        for (int packets : {23, 100}) {
            double lossFree = 0;
            if (onlyBuffer >= 0 && onlyBuffer != packets) continue;
            for (double loss : {0.0, 0.01, 0.05, 0.10}) {
                if (onlyLossPercent >= 0 && onlyLossPercent != static_cast<int>(loss * 100 + 0.5))
                    continue;
                Result r = Run(packets, loss, sizes, due, seed);
                // A stream can only deliver what it offers: its ceiling is the lower
                // of the transport's and the offered rate.
                double ceiling = r.ceiling;
                if (stream) ceiling = std::min(ceiling, 250000.0 / 2.0);
                double fraction = r.goodput / ceiling;
                if (loss == 0) lossFree = r.seconds;
                std::string goal;
                bool met;
                if (loss == 0) {
                    goal = ">=0.90";
                    met = fraction >= 0.9;
                } else if (loss <= 0.05) {
                    char g[32];
                    std::snprintf(g, sizeof g, ">=%.2f", 0.8 * (1 - loss));
                    goal = g;
                    met = fraction >= 0.8 * (1 - loss);
                } else if (lossFree == 0) {
                    goal = "no 0% row";  // measured against the loss-free time only
                    met = true;
                } else {
                    char g[32];
                    std::snprintf(g, sizeof g, "<=%.1fs", 3 * lossFree);
                    goal = g;
                    met = r.seconds <= 3 * lossFree;
                }
                met = met && r.ok;
                allMet = allMet && met;
                std::printf(
                    "%-8s %3d pkt %4.0f%% %9.2f %9.1f %9.1f %9.3f %6.1f%% %8.1f %9.3f %9s  %s\n",
                    kind, packets, loss * 100, r.seconds, r.goodput / 1000, ceiling / 1000,
                    fraction, r.resentShare * 100, r.p99Ms, r.cpuPerMb, goal.c_str(),
                    !r.ok ? "FAILED (data)"
                    : met ? "met"
                          : "missed");
                std::fflush(stdout);
            }
        }
    }
    cleanup();
    return allMet ? 0 : 1;
}
