// Data-channel throughput: the camera simulator streams as fast as it can;
// one data channel takes the stream over TCP (direct address, mode 16) and
// over the reliable UDP transport (LAN, mode 2). The same stream drained by
// a bare reader (a plain TCP read loop, a bare SCTRecv loop) after the same
// login is the ceiling. Prints frames/s, MB/s, CPU seconds per MB and the
// ratio to the ceiling (goal: at least 0.8).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/test_support/scoped_env.h"
#include "relay/net/sct/sct.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/p2p/tevo_login_helper.h"

namespace mirado {
namespace {

using SteadyTime = std::chrono::steady_clock;

// User plus system time of the whole process, all its threads included. The absolute value has no
// use here: callers subtract two readings taken around the measured window.
double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// Totals over one measured window; print() turns them into rates. The all-zero default doubles as
// the result of a failed setup, and the bare readers leave frames at 0 because they do not parse
// the stream.
struct Result {
    double frames = 0;
    double bytes = 0;
    double seconds = 0;
    double cpu = 0;
};

// Counts frames and bytes without keeping them.
class CountingListener : public ChannelRecorder {
  public:
    // The counters are atomic because throughChannel() polls them from its own thread while the
    // stream is still being delivered.
    void onVideoData(const void*, uint32_t length, uint32_t, uint32_t, int) override {
        ++frames;
        bytes += length;
    }
    void onAudioData(const void*, uint32_t length, uint32_t) override {
        ++frames;
        bytes += length;
    }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
};

// Measures one data channel from its first frame on. The two environment settings match the
// simulator's bind address and search port from main(), and being declared first they stay in
// force until the service has been stopped and released.
Result throughChannel(bool lan, double seconds) {
    brevalt::ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
    brevalt::ScopedEnv port("BREVALT_LAN_SEARCH_PORT", "1500");
    sp<TevoService> service = TevoService::Create(new QuietNotify);
    if (service == nullptr || service->start() != 0) return {};
    // Declared before the channel, which is handed its address, so the local channel reference
    // goes away before the listener does.
    CountingListener listener;
    sp<DataChannel> channel = DataChannel::Create(service, service->getId());
    channel->setDataChannelListener(&listener);
    if (lan)
        channel->setMetaData("ab12345678", 10, "admin", 5, "pw", 2, 0, 0, 2);
    else
        channel->setMetaData2("127.0.0.1", 34567, "admin", 5, "pw", 2, 0, 0, 2);
    channel->start();
    // The first frames include the connect; measure from the first frame on.
    const auto deadline = SteadyTime::now() + std::chrono::seconds(30);
    // If nothing arrives within 30 s the window below is still measured, and it yields zero frames
    // unless some arrive during it.
    while (listener.frames == 0 && SteadyTime::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The counters keep running, so their values here are subtracted at the end instead of
    // resetting them under a live stream: 3 frames now and 5003 later give 5000.
    const uint64_t f0 = listener.frames, b0 = listener.bytes;
    const double c0 = cpuSeconds();
    const auto t0 = SteadyTime::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Result r;
    // The time that really passed, since sleep_for may sleep longer than asked.
    r.seconds = std::chrono::duration<double>(SteadyTime::now() - t0).count();
    r.frames = static_cast<double>(listener.frames - f0);
    r.bytes = static_cast<double>(listener.bytes - b0);
    r.cpu = cpuSeconds() - c0;
    // The channel is stopped and its reference dropped while its listener and its service still
    // exist.
    channel->stop();
    channel = nullptr;
    service->stop();
    return r;
}

// The TCP ceiling: the same login, then reads that only add up sizes. A setup failure returns zero
// seconds, which makes print() leave out the channel's ratio.
Result bareTcp(double seconds) {
    Result r;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(34567);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return r;
    uint8_t login[kLoginRequestSize];
    buildLoginRequest(login, "admin", "pw", 0, 0, 2);
    if (write(s, login, sizeof login) != static_cast<ssize_t>(sizeof login)) return r;
    std::vector<uint8_t> buffer(1 << 20);
    // The login reply and the first frames are not counted.
    if (read(s, buffer.data(), buffer.size()) <= 0) return r;
    const double c0 = cpuSeconds();
    const auto t0 = SteadyTime::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    // The time is checked only between blocking reads, so the last one may run past the end. That
    // is why the rate uses the elapsed time and not the requested one.
    while (SteadyTime::now() < end) {
        const ssize_t n = read(s, buffer.data(), buffer.size());
        if (n <= 0) break;
        // Counts whatever the socket delivers, while the channel counts only the lengths passed to
        // its audio and video callbacks.
        r.bytes += static_cast<double>(n);
    }
    r.seconds = std::chrono::duration<double>(SteadyTime::now() - t0).count();
    r.cpu = cpuSeconds() - c0;
    close(s);
    return r;
}

// The ceiling for the reliable UDP transport. It connects straight to the simulator's UDP port,
// with no LAN search before it.
Result bareSct(double seconds) {
    Result r;
    startup();
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and cannot collide with the
    // simulator's fixed ports.
    bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int id = SCTOpen();
    if (id <= 0 || SCTBind(id, udp) != 1 || SCTConnectTimeOut(id, "127.0.0.1", 32108, 5000) != 1)
        return r;
    uint8_t login[kLoginRequestSize];
    buildLoginRequest(login, "admin", "pw", 0, 0, 2);
    SCTSendTimeOut(id, login, sizeof login, 1000);
    std::vector<uint8_t> buffer(1 << 20);
    // The first data received is thrown away, as in bareTcp(), so that connecting and logging in
    // stay outside the measured window.
    while (SCTRecvTimeOut(id, buffer.data(), static_cast<int>(buffer.size()), 1000) <= 0) {
    }
    const double c0 = cpuSeconds();
    const auto t0 = SteadyTime::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (SteadyTime::now() < end) {
        // The 200 ms limit brings the loop back to its time check even when no data comes. A
        // negative result is passed over and the loop goes on; zero ends the measurement.
        const int n = SCTRecvTimeOut(id, buffer.data(), static_cast<int>(buffer.size()), 200);
        if (n == 0) break;
        if (n > 0) r.bytes += n;
    }
    r.seconds = std::chrono::duration<double>(SteadyTime::now() - t0).count();
    r.cpu = cpuSeconds() - c0;
    SCTClose(&id);
    close(udp);
    return r;
}

// A megabyte is 1000000 bytes here. Each division is guarded, so a run that failed or moved no
// data prints zeros.
void print(const char* name, const Result& r, const Result* ceiling) {
    const double mb = r.bytes / 1e6;
    printf("%-22s %9.0f frames/s %8.2f MB/s %8.3f CPU s/MB", name,
           r.seconds > 0 ? r.frames / r.seconds : 0, r.seconds > 0 ? mb / r.seconds : 0,
           mb > 0 ? r.cpu / mb : 0);
    // Rates are compared, not totals, because the two windows differ slightly in length. With 50
    // MB in 5 s against 60 MB in 5 s the ratio is 10 / 12 = 0.83, which is ok.
    if (ceiling != nullptr && ceiling->seconds > 0 && ceiling->bytes > 0 && r.seconds > 0) {
        const double ratio = (r.bytes / r.seconds) / (ceiling->bytes / ceiling->seconds);
        printf("   ratio %.2f (goal 0.80) %s", ratio, ratio >= 0.8 ? "ok" : "BELOW GOAL");
    }
    printf("\n");
}

}  // namespace
}  // namespace mirado

int main(int argc, char** argv) {
    using namespace mirado;
    double seconds = 5;
    // Stopping one short of the end guarantees that a value follows the option. A trailing
    // --seconds is ignored, and of several the last one counts.
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    CameraSim camera;
    // The id, address and ports are repeated as literals in the measuring functions, so a change
    // here has to be made there too.
    if (!camera.start({"--id", "ab12345678", "--bind", "127.0.0.1", "--tcp-port", "34567",
                       "--udp-port", "32108", "--search-port", "1500", "--max-packet", "60000"})) {
        fprintf(stderr, "camera simulator did not start\n");
        return 1;
    }
    // The runs go one after another so that they do not compete for the CPU, each ceiling right
    // after the channel it is compared with. Missing the goal changes only the printed text, not
    // the exit code.
    const Result tcp = throughChannel(false, seconds);
    const Result tcpBare = bareTcp(seconds);
    const Result udt = throughChannel(true, seconds);
    const Result udtBare = bareSct(seconds);
    print("channel, TCP", tcp, &tcpBare);
    print("bare TCP reader", tcpBare, nullptr);
    print("channel, reliable UDP", udt, &udtBare);
    print("bare SCTRecv loop", udtBare, nullptr);
    camera.stop();
    return 0;
}
