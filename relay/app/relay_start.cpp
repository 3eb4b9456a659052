#include "relay/app/relay_start.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/settings.h"
#include "relay/app/audio_kind.h"
#include "relay/app/device_password.h"
#include "relay/app/frame_path.h"
#include "relay/app/keep_alive_signal.h"
#include "relay/app/relay_exit.h"
#include "relay/app/relay_listeners.h"
#include "relay/app/relay_log.h"
#include "relay/app/rtmp_publisher.h"
#include "relay/foundation/clock.h"
#include "relay/p2p/tevo_channel.h"
#include "relay/p2p/tevo_client.h"

namespace {

// The media server, reached on loopback only.
constexpr const char* kMediaServerHost = "127.0.0.1:1935";

int64_t monotonicMs() {
    return mirado::GetClock().nowUs() / 1000;
}

[[noreturn]] void endForMediaServer(RtmpPublisher::Result result) {
    switch (result) {
        case RtmpPublisher::Result::kBadAddress:
            endRelay(kExitMediaServerAddress);
        case RtmpPublisher::Result::kConnectFailed:
            endRelay(kExitMediaServerConnect);
        // Stands for a refused stream; a taken name does not get here, since connectAtStart keeps
        // retrying it.
        default:
            endRelay(kExitMediaServerStream);
    }
}

// The failed client start-up: what exists is released, then the end.
[[noreturn]] void endForClient(RealDeviceStatus* status, RealDataSource* source) {
    // The manager goes first, then the listeners that may have been handed to its client.
    TevoClientMgr::release();
    delete status;
    delete source;
    endRelay(kExitClientStart);
}

}  // namespace

void runRelay(const RelayArguments& args) {
    const char* sn = args.sn.c_str();
    const int64_t keepAliveLimitMs = brevalt::settingInt(
        "BREVALT_RELAY_KEEPALIVE_TIMEOUT_MS", KeepAliveWatchdog::kDefaultLimitMs, 1000, 3'600'000);
    auto* watchdog = new KeepAliveWatchdog(keepAliveLimitMs, monotonicMs(), [] {
        RELAY_LOG("no livesn for 60 seconds,exit program");
        endRelay(kExitNoKeepAlive);
    });
    installKeepAliveSignal(watchdog);
    startWatchdogBackstop(watchdog);

    const std::time_t now = std::time(nullptr);
    setRelayLogPath(relayLogPath(args.sn, now));
    removeOldRelayLogs("./logs", now, kRelayLogKeepDays);

    const AudioKind audio = audioKindOf(args.sn);
    RELAY_LOG("this is %s model", audioKindName(audio));

    RtmpRetryTiming timing;
    timing.reconnectLimitMs =
        brevalt::settingInt("BREVALT_RTMP_RECONNECT_LIMIT_MS", timing.reconnectLimitMs, 50, 30000);
    auto* publisher =
        new RtmpPublisher(std::string("rtmp://") + kMediaServerHost + "/live/" + sn, timing);
    const RtmpPublisher::Result published = publisher->connectAtStart();
    if (published != RtmpPublisher::Result::kPublished) endForMediaServer(published);

    auto* frames = new FramePath(audio, *publisher, *watchdog,
                                 [] { return static_cast<int64_t>(std::time(nullptr)); });
    auto* status = new RealDeviceStatus(args.sn);
    auto* source = new RealDataSource(args.uid, args.sn, "./logs", *frames);

    TevoClientMgr* manager = TevoClientMgr::getInstance();
    TevoClient* client = manager != nullptr ? TevoClientMgr::getTevoClient() : nullptr;
    if (client == nullptr) endForClient(status, source);
    std::printf("build date = %s\n", TevoClient::getTevoBuildDate());
    std::fflush(stdout);
    if (client->init("Demo", "73948261", args.uid.c_str(), 1, 1) == -1 ||
        client->setOnDeviceStatusChangedListener(status) == -1 ||
        client->setStatusAutoUpdate(1) == -1 || client->start() == -1) {
        endForClient(status, source);
    }

    // A secret: kept in memory only, never printed or logged.
    const std::string password = deriveDevicePassword(args.uid, args.sn);
    client->addGID(sn);
    TevoChannel* channel = TevoChannel::Create(client, source);
    if (channel != nullptr) {
        channel->setMetaData(sn, "admin", password.c_str(), 0, 0, 2);
        channel->start();
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
