#include "relay/net/net_environment.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "relay/net/ext_ip_message.h"
#include "relay/net/print_flag.h"
#include "relay/net/socket_helpers.h"

namespace mirado {
namespace {
constexpr const char* kTag = "NetEnvironment";
constexpr int kProbeTimeMs = 10000;
constexpr int kResendMs = 2000;
}  // namespace

namespace {

// The stored name server; empty while the default applies.
std::mutex gNameserverMutex;
char _nameserver[16] = {};

// The default's entries: the IPv4 addresses of the setting, in order.
std::vector<std::string> defaultNameservers() {
    std::vector<std::string> servers;
    for (const std::string& entry : brevalt::settingList("BREVALT_DNS_SERVERS", "")) {
        if (parseIPv4(entry.c_str(), nullptr)) servers.push_back(entry);
    }
    return servers;
}

int copyNameserver(const std::string& server, char* destination, size_t length) {
    if (server.empty() || !parseIPv4(server.c_str(), nullptr)) return -1;
    if (destination != nullptr && length > 0) {
        strncpy(destination, server.c_str(), length - 1);
        destination[length - 1] = '\0';
    }
    return 0;
}

}  // namespace

int NetEnvironment::getNameserver(char* destination, size_t length) {
    std::string server;
    {
        std::lock_guard<std::mutex> lock(gNameserverMutex);
        server = _nameserver;
    }
    if (server.empty()) {
        const std::vector<std::string> defaults = defaultNameservers();
        if (!defaults.empty()) server = defaults[0];
    }
    return copyNameserver(server, destination, length);
}

void NetEnvironment::setNameserver(const char* text) {
    if (text == nullptr || strlen(text) >= sizeof _nameserver || !parseIPv4(text, nullptr)) return;
    std::lock_guard<std::mutex> lock(gNameserverMutex);
    snprintf(_nameserver, sizeof _nameserver, "%s", text);
}

int NetEnvironment::getSecondNameserver(char* destination, size_t length) {
    const std::vector<std::string> defaults = defaultNameservers();
    if (defaults.size() > 1) return copyNameserver(defaults[1], destination, length);
    return getNameserver(destination, length);
}

void NetEnvironment::resetNameserver() {
    std::lock_guard<std::mutex> lock(gNameserverMutex);
    _nameserver[0] = '\0';
}

long tevo_create_random() {
    return random();
}

void tevo_create_srandom(unsigned seed) {
    srandom(seed);
}

NetEnvironment::NetEnvironment(const sp<MyUsageEnvironment>& env, uint32_t id,
                               std::function<std::string()> firstServer)
    : env_(env), firstServer_(std::move(firstServer)), id_(id) {}

NetEnvironment::~NetEnvironment() {
    dropProbe();
}

int NetEnvironment::start() {
    started_ = true;
    return 0;
}

int NetEnvironment::stop() {
    if (!started_) return 0;
    started_ = false;
    dropProbe();
    return 0;
}

// The delayed task and the socket handler both hold a raw pointer to this object, so both are
// withdrawn here; the destructor depends on that.
void NetEnvironment::dropProbe() {
    env_->taskScheduler().unscheduleDelayedTask(probeToken_);
    if (probe_ != nullptr) {
        // The handler is registered under the descriptor number, so it is removed before the
        // connection is disconnected.
        env_->taskScheduler().disableBackgroundHandling(probe_->fInputSocketNum());
        probe_->disconnect();
    }
    probe_ = nullptr;
}

void NetEnvironment::requestExtIP() {
    openConnectionTask();
    nextNetFlow();
}

void NetEnvironment::networkChanged() {
    dropProbe();
    requestExtIP();
}

void NetEnvironment::disableNetTask() {
    env_->taskScheduler().unscheduleDelayedTask(probeToken_);
}

void NetEnvironment::setLocalIP(const char* address) {
    in_addr parsed;
    haveLocalIp_ = address != nullptr && strlen(address) < sizeof localIp_ &&
                   inet_pton(AF_INET, address, &parsed) == 1;
    if (haveLocalIp_) {
        memcpy(localIp_, address, strlen(address) + 1);
    } else {
        localIp_[0] = '\0';
    }
}

void NetEnvironment::openConnectionTask() {
    if (probe_ != nullptr) return;
    sp<Connection1> probe = new Connection1(env_, id_);
    if (probe->openConnection(0) < 0) {
        netLog(kTag, "id: %u, cannot open the probe socket", id_);
        return;
    }
    // Set only after a successful open. While it is null, sendProbe() does nothing, though the
    // delayed task still runs its course.
    probe_ = probe;
    env_->taskScheduler().setBackgroundHandling(
        probe_->fInputSocketNum(), SOCKET_READABLE | SOCKET_EXCEPTION, incomingDataHandler, this);
}

void NetEnvironment::nextNetFlow() {
    tevo_create_srandom(static_cast<unsigned>(time(nullptr)));
    probedServer_ = firstServer_ ? firstServer_() : std::string();
    sendProbe();
    remainingMs_ = kProbeTimeMs;
    // Only the flag is reset. An address from an earlier round stays in extIp_, so haveExtIP()
    // tells whether this round has been answered.
    extIpReceived_ = false;
    // Without this, a restarted probe would have two chains of resends running.
    env_->taskScheduler().unscheduleDelayedTask(probeToken_);
    probeToken_ =
        env_->taskScheduler().scheduleDelayedTask(kResendMs * 1000LL, netTaskHandler, this);
}

void NetEnvironment::sendProbe() {
    if (probe_ == nullptr || probedServer_.empty()) return;
    uint8_t probe[kExtIpProbeSize];
    packExtIpProbe(probe, static_cast<uint32_t>(tevo_create_random()));
    if (probe_->writeData(probedServer_.c_str(), kExtIpProbePort, probe, sizeof probe, 0) < 0) {
        netLog(kTag, "id: %u, probe to %s not sent", id_, probedServer_.c_str());
    }
}

void NetEnvironment::netTaskHandler(void* clientData) {
    auto* self = static_cast<NetEnvironment*>(clientData);
    self->probeToken_ = 0;
    if (self->remainingMs_ <= 0 || self->extIpReceived_) return;
    self->sendProbe();
    // The budget goes 10000, 8000, down to 0, so the task sends five times, the last at 10 s; with
    // the immediate probe that makes six.
    self->remainingMs_ -= kResendMs;
    if (self->remainingMs_ > 0) {
        self->probeToken_ = self->env_->taskScheduler().scheduleDelayedTask(kResendMs * 1000LL,
                                                                            netTaskHandler, self);
    }
}

void NetEnvironment::incomingDataHandler(void* clientData, int) {
    auto* self = static_cast<NetEnvironment*>(clientData);
    if (self->probe_ == nullptr) return;
    uint8_t reply[128];
    sockaddr_in from{};
    const int n = self->probe_->readData(reply, sizeof reply, from, 0);
    if (n < 0) {
        netLog(kTag, "id: %u, probe socket failed", self->id_);
        self->dropProbe();
        return;
    }
    // The first accepted reply stands; later ones are read from the socket and dropped.
    if (n == 0 || self->extIpReceived_) return;
    // Only the server we asked may tell us our address.
    in_addr server;
    if (inet_pton(AF_INET, self->probedServer_.c_str(), &server) != 1 ||
        from.sin_addr.s_addr != server.s_addr || ntohs(from.sin_port) != kExtIpProbePort) {
        return;
    }
    // A reply that does not parse leaves the flag unset, so the resends go on.
    if (!parseExtIpReply(reply, static_cast<size_t>(n), self->extIp_)) return;
    self->extIpReceived_ = true;
    self->env_->taskScheduler().unscheduleDelayedTask(self->probeToken_);
    netLog(kTag, "id: %u, external address %s", self->id_, self->extIp_);
}

}  // namespace mirado

extern "C" int have_nameserver(char* destination, size_t length) {
    return mirado::NetEnvironment::getNameserver(destination, length);
}
