/*
 * Finds devices on the local network by sending a request to a list of destinations, with two
 * seconds between passes, and keeping the answers in a table by device id. start() opens the
 * socket and posts the first pass, and each pass schedules the next; replies come in through the
 * socket's read handler and go to parse(). mutex_ guards table_ and started_, and is released
 * before the owner is told of a new or aged-out device. stop() raises chain_, which turns a pass
 * still queued from before into a no-op.
 */
#include "relay/net/lan_search.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "relay/foundation/clock.h"
#include "relay/net/lan_search_message.h"
#include "relay/net/lan_search_target.h"
#include "relay/net/print_flag.h"

namespace mirado {
namespace {

constexpr const char* kTag = "SearchHandler";
constexpr int64_t kSearchPeriodUs = 2000000;
constexpr int kAgeOutSeconds = 31;
constexpr int kNoAgeingSeconds = 2;
constexpr unsigned kReceiveBufferSize = 128;

}  // namespace

SearchHandler::SearchHandler(LanSearchOwner* owner)
    : IParser(kReceiveBufferSize),
      owner_(owner),
      env_(owner != nullptr ? owner->getEnv() : nullptr),
      destinations_(lanSearchDestinations(kLanSearchDestinations)),
      port_(lanSearchPort()) {}

SearchHandler::~SearchHandler() {
    if (socket_ != nullptr) socket_->disconnect();
}

int SearchHandler::nowSeconds() {
    return static_cast<int>(GetClock().nowUs() / 1000000);
}

// Returns 1 when already started, -2 without an environment or a socket, else 0. A non-null env_
// implies a non-null owner_, which openConnectionTask() relies on.
int SearchHandler::start() {
    if (isStarted()) return 1;
    if (env_ == nullptr || openConnectionTask() != 0) return -2;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before searchInLan(), because a pass that finds the handler not started ends the
        // search.
        started_ = true;
    }
    searchInLan();
    return 0;
}

bool SearchHandler::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

int SearchHandler::openConnectionTask() {
    sp<Connection1> socket = new Connection1(env_, owner_->newId());
    int result = socket->openConnection(0);
    if (result < 0) {
        netLog(kTag, "cannot open the search socket");
        return result;
    }
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(socket->fInputSocketNum(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    socket_ = socket;
    TaskScheduler& scheduler = env_->taskScheduler();
    scheduler.disableBackgroundHandling(socket_->fInputSocketNum());
    scheduler.setBackgroundHandling(socket_->fInputSocketNum(), SOCKET_READABLE | SOCKET_EXCEPTION,
                                    incomingDataHandler, this);
    return 0;
}

// May be called again during a search: the table is emptied, but no second chain of passes begins
// while searching_ is set.
int SearchHandler::searchInLan(int) {
    if (socket_ == nullptr) return -1;
    searchedLeftTimeUs_ = 2000000;
    lastSearchTimeUs_ = GetClock().nowUs();
    if (!searching_) {
        // The first pass runs when the loop takes this post; later passes
        // follow from the timer.
        searching_ = true;
        // The post holds the handler until it has run, or until a stopping
        // loop drops it.
        struct Chain : public RefBase {
            explicit Chain(uint64_t n) : number(n) {}
            const uint64_t number;
        };
        // The lambda captures nothing, so the handler and the chain number of this moment travel
        // as counted references.
        sp<EventTask> posted = env_->triggerTask2_l(
            [](const sp<RefBase>& self, const sp<RefBase>& chain) {
                onSearchTaskHandler(static_cast<SearchHandler*>(self.get()),
                                    static_cast<Chain*>(chain.get())->number);
            },
            sp<RefBase>(this), sp<RefBase>(new Chain(chain_)));
        if (posted == nullptr) searching_ = false;  // the loop is stopped
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Devices that answer after this count as new, so the owner hears of them again.
    table_.clear();
    return 0;
}

void SearchHandler::scheduleNextPass(int64_t delayUs, uint64_t chain) {
    // A weak reference: the search ends with its handler.
    WeakPtr<SearchHandler> weak(this);
    // The token lets stop() cancel the timer; if the pass runs all the same, its old chain number
    // ends it.
    searchToken_ = env_->taskScheduler().scheduleDelayedTask(delayUs, [weak, chain] {
        sp<SearchHandler> self = weak.toStrong();
        if (self != nullptr) onSearchTaskHandler(self.get(), chain);
    });
}

void SearchHandler::onSearchTaskHandler(void* clientData, uint64_t chain) {
    auto* self = static_cast<SearchHandler*>(clientData);
    if (chain != self->chain_) return;  // ended by stop(); a later start runs its own
    if (!self->isStarted()) {
        self->searching_ = false;
        return;
    }
    // A socket lost to a failed read is opened again for this pass.
    if (self->socket_ == nullptr) self->openConnectionTask();
    // Runs even if reopening failed: doSearch() then returns -2, and the next pass tries again.
    self->doSearch(nullptr);
    self->scheduleNextPass(kSearchPeriodUs, chain);
}

int SearchHandler::packetp(uint8_t* out, size_t outLen, const char* deviceId) {
    return packLanSearchRequest(out, outLen, deviceId);
}

int SearchHandler::doSearch(const char* deviceId) {
    uint8_t request[kLanSearchRequestSize];
    packetp(request, sizeof request, deviceId);
    if (socket_ == nullptr) return -2;
    for (const std::string& destination : destinations_) {
        socket_->writeData(destination.c_str(), port_, request, sizeof request, 0);
    }
    const int now = nowSeconds();
    if (!firstPassDone_) {
        firstPassDone_ = true;
        firstSearchTime_ = now;
    }
    // With the first pass at second 100, ageing begins at second 103.
    if (now - firstSearchTime_ <= kNoAgeingSeconds) return 0;

    std::string gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            // A device last heard at second 100 goes in the first pass at second 131 or later.
            if (now - it->second->lastSeen >= kAgeOutSeconds) {
                // The id is copied because erase() destroys the key. The loop stops there, so one
                // pass removes at most one device and others wait for the next.
                gone = it->first;
                table_.erase(it);
                break;
            }
        }
    }
    // Called without mutex_, so that the owner can use inLan() or removeInList() from here without
    // deadlock.
    if (!gone.empty() && owner_ != nullptr) owner_->removeLanDevState(gone.c_str());
    return 0;
}

void SearchHandler::incomingDataHandler(void* clientData, int) {
    auto* self = static_cast<SearchHandler*>(clientData);
    if (self->socket_ == nullptr) return;
    // Keeps the handler alive through parse(), even if the owner drops its reference during the
    // call.
    sp<SearchHandler> keep = self;
    sockaddr_in from{};
    // Each datagram is read to the start of the buffer and parsed alone; nothing is carried over
    // from the one before.
    self->resetDataBuffer();
    int n = self->socket_->readData(self->buffer(), self->capacity(), from, 0);
    if (n == 0) return;  // nothing there, or an empty datagram: not an answer
    if (n < 0) {
        // The next pass opens a new socket.
        netLog(kTag, "search socket failed, reopening at the next pass");
        self->socket_->disconnect();
        self->socket_ = nullptr;
        return;
    }
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    self->parse(address, self->buffer(), static_cast<size_t>(n));
}

void SearchHandler::parse(const char* address, const uint8_t* datagram, size_t length) {
    LanSearchReply reply;
    if (!parseLanSearchReply(datagram, length, &reply)) return;
    // Entries are replaced, never changed in place: a reader holding one
    // from inLan() keeps a consistent copy.
    sp<LanDevice> device = new LanDevice();
    device->setParams(address, reply.udpPort, reply.tcpPort);
    device->lastSeen = nowSeconds();
    bool isNew = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table_.find(reply.deviceId);
        if (it != table_.end()) {
            // Tested before the size limit, so known devices are still refreshed when the table is
            // full.
            it->second = device;
        } else if (table_.size() >= kMaxLanDevices) {
            // Logged once, then not again until a new device has found room, so repeated replies
            // do not flood the log.
            if (!tableFullLogged_) netLog(kTag, "table full, ignoring %s", reply.deviceId);
            tableFullLogged_ = true;
            return;
        } else {
            table_.emplace(reply.deviceId, device);
            tableFullLogged_ = false;
            isNew = true;
        }
    }
    if (isNew && owner_ != nullptr) owner_->inLanDevState(reply.deviceId);
}

void SearchHandler::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.clear();
        started_ = false;
    }
    if (socket_ != nullptr) socket_->disconnect();
    socket_ = nullptr;
    if (env_ != nullptr) env_->taskScheduler().unscheduleDelayedTask(searchToken_);
    searching_ = false;
    // After start, stop, start, the first post carries n while chain_ is n + 1, so only the second
    // start's passes go on.
    ++chain_;
}

bool SearchHandler::inLan(const char* deviceId, sp<LanDevice>* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || deviceId == nullptr) return false;
    auto it = table_.find(deviceId);
    if (it == table_.end()) return false;
    // The reference is copied under the lock and stays valid after the entry is replaced or
    // erased.
    if (device != nullptr) *device = it->second;
    return true;
}

void SearchHandler::removeInList(const char* deviceId) {
    if (deviceId == nullptr || strlen(deviceId) < 2) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The owner is not told, unlike when a device ages out.
    table_.erase(deviceId);
}

void SearchHandler::resetLanDev() {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.clear();
}

void SearchHandler::popDevices(const sp<LanSearchListener>& listener) {
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The listener runs with mutex_ held, so onSearched() must not call back into a method that
    // locks it, such as inLan().
    for (const auto& [id, device] : table_) listener->onSearched(id.c_str(), device);
}

void SearchHandler::setListener(const sp<LanSearchListener>& listener) {
    listener_ = listener;
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A new listener is told at once of the devices already known, under the same locking rule as
    // in popDevices().
    for (const auto& [id, device] : table_) listener->onSearched2(id.c_str(), device);
}

size_t SearchHandler::deviceCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.size();
}

uint16_t SearchHandler::getLocalPort() {
    // 0 means that no socket is open, as before start(), after stop() or after a failed read.
    return socket_ != nullptr ? socket_->getLocalPort() : 0;
}

}  // namespace mirado
