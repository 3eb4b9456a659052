#include "relay/net/dns_resolver.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/settings.h"
#include "relay/foundation/clock.h"
#include "relay/net/dns_message.h"
#include "relay/net/net_environment.h"
#include "relay/net/print_flag.h"
#include "relay/net/socket_helpers.h"

namespace mirado {
namespace {

constexpr const char* kTag = "DNSResolver";
constexpr uint16_t kDnsPort = 53;
constexpr int64_t kFirstCheckUs = 4000000;
constexpr int64_t kCheckPeriodUs = 2000000;
// A query filed while a check is already armed may meet it very young. Filed 3 s after the timer
// was armed, it is 1 s old at the first check and is left alone; the next check finds it 3 s old
// and sends it again.
constexpr int64_t kResendAfterUs = 2000000;
constexpr int64_t kGiveUpAfterUs = 14000000;
constexpr uint32_t kMaxCacheSeconds = 24 * 3600;
// The system look-up hands back an address without a TTL, so its cache entries get this fixed one.
constexpr uint32_t kSystemCacheSeconds = 300;

// Makes spellings of one name share an entry: "CAM.Example." becomes "cam.example". The lambda
// takes unsigned char because tolower is undefined for negative values other than EOF.
std::string cacheKey(const char* host) {
    std::string key = host != nullptr ? host : "";
    if (!key.empty() && key.back() == '.') key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return key;
}

std::vector<std::string> validServers(const std::vector<std::string>& list) {
    std::vector<std::string> servers;
    for (const std::string& s : list) {
        if (parseIPv4(s.c_str(), nullptr)) {
            servers.push_back(s);
        } else {
            netLog(kTag, "ignoring name server \"%s\": not an IPv4 address", s.c_str());
        }
    }
    return servers;
}

}  // namespace

DNSResolver::DNSResolver(const sp<MyUsageEnvironment>& env, uint32_t id)
    : env_(env), id_(id), useStore_(true) {}

DNSResolver::DNSResolver(const sp<MyUsageEnvironment>& env, uint32_t id,
                         const std::vector<std::string>& servers, SystemLookup lookup)
    : env_(env), id_(id), servers_(validServers(servers)), lookup_(lookup) {}

std::string DNSResolver::nameServerFor(int attempt) const {
    if (!useStore_) {
        if (servers_.empty()) return "";
        return attempt == 1 && servers_.size() > 1 ? servers_[1] : servers_[0];
    }
    char server[16];
    const int found = attempt == 1 ? NetEnvironment::getSecondNameserver(server, sizeof server)
                                   : NetEnvironment::getNameserver(server, sizeof server);
    return found == 0 ? server : "";
}

DNSResolver::~DNSResolver() {
    if (connection_ != nullptr) connection_->disconnect();
    if (systemResolver_ != nullptr) systemResolver_->stop();
}

void DNSResolver::stop() {
    if (connection_ != nullptr) connection_->disconnect();
    connection_ = nullptr;
    connectedServer_.clear();
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
    // The tasks are released when this local map goes out of scope, after the members have been
    // reset. Code that runs as their owners are let go thus finds pending_ already empty.
    std::map<uint16_t, sp<DomainTask>> dropped;
    dropped.swap(pending_);
    // Later queries try the name servers again.
    systemMode_ = 0;
    socketOpen_ = false;
    if (systemResolver_ != nullptr) systemResolver_->stop();
    systemResolver_ = nullptr;
}

int DNSResolver::localDNS(const char* host, char* destination, size_t length) {
    auto it = cache_.find(cacheKey(host));
    if (it == cache_.end()) return -1;
    // Expired entries are dropped when they are looked up. An entry counts as expired at the very
    // instant its TTL ends: one kept for 60 s is gone at 60 s.
    if (it->second.expiresUs <= GetClock().nowUs()) {
        cache_.erase(it);
        return -1;
    }
    if (destination != nullptr && length > 0) {
        strncpy(destination, it->second.address.c_str(), length - 1);
        destination[length - 1] = '\0';
    }
    return 0;
}

void DNSResolver::add1(const char* host, const char* address, uint32_t ttlSeconds) {
    if (host == nullptr || address == nullptr) return;
    // The cap comes before the conversion to microseconds below, which needs 64 bits: a day is
    // 86,400,000,000 us.
    ttlSeconds = std::min(ttlSeconds, kMaxCacheSeconds);
    if (ttlSeconds == 0) {
        // A TTL of 0 also removes an older entry, so a stale address does not outlive the newer
        // answer.
        remove1(host);
        return;
    }
    cache_[cacheKey(host)] =
        CacheEntry{address, GetClock().nowUs() + static_cast<int64_t>(ttlSeconds) * 1000000};
}

void DNSResolver::remove1(const char* host) {
    cache_.erase(cacheKey(host));
}

int DNSResolver::openConnection(int attempt) {
    const std::string server = nameServerFor(attempt);
    if (server.empty()) return -1;
    // One socket serves every pending query: replies to earlier sends stay
    // receivable while later ones go out.
    if (connection_ != nullptr && socketOpen_ && connectedServer_ == server) return 0;
    if (connection_ != nullptr) connection_->disconnect();
    connection_ = nullptr;
    socketOpen_ = false;
    sp<Connection1> connection = new Connection1(env_, server.c_str(), kDnsPort, id_);
    int result = connection->openConnection(0);
    if (result < 0) {
        netLog(kTag, "id: %d, cannot open a socket for %s", id_, server.c_str());
        return result;
    }
    connection_ = connection;
    connectedServer_ = server;
    socketOpen_ = true;
    TaskScheduler& scheduler = env_->taskScheduler();
    scheduler.disableBackgroundHandling(connection_->fInputSocketNum());
    scheduler.setBackgroundHandling(connection_->fInputSocketNum(),
                                    SOCKET_READABLE | SOCKET_EXCEPTION, incomingDataHandler, this);
    return 0;
}

uint16_t DNSResolver::obtainKey() {
    while (true) {
        uint16_t key = 0;
        if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
            key = static_cast<uint16_t>(GetClock().nowUs() * 2654435761u >> 16);
        }
        // 0 is excluded because dnsResolve refuses it. A pending key must not be reused, as
        // replies find their task by the key alone.
        if (key != 0 && pending_.count(key) == 0) return key;
    }
}

int DNSResolver::doDNS(const sp<DomainTask>& task, int attempt) {
    if (task == nullptr) return -1;
    // The task keeps just the first 63 characters of a long host, and those may form a valid name.
    // Without hostTooLong the wrong name would be resolved.
    if (task->hostTooLong() || !isValidDnsHost(task->getHost())) {
        netLog(kTag, "id: %d, refusing host \"%s\"%s", id_, task->getHost(),
               task->hostTooLong() ? " (over 63 characters)" : "");
        // The caller gets -1 here and a completion with -1 as well, so it must not treat the
        // return value as a sign that no completion will come.
        task->postTaskDone(env_.get(), -1);
        return -1;
    }
    char address[16];
    if (localDNS(task->getHost(), address, sizeof address) == 0) {
        task->setAddress(address);
        task->postTaskDone(env_.get(), 0);
        return 0;
    }
    return dnsResolve(task, obtainKey(), attempt);
}

int DNSResolver::dnsResolve(const sp<DomainTask>& task, uint16_t key, int attempt) {
    if (task == nullptr || key == 0 || pending_.count(key) != 0) return -1;
    if (task->hostTooLong() || !isValidDnsHost(task->getHost())) return -1;
    const bool useServer = systemMode_ == 0 && !nameServerFor(attempt).empty();
    if (useServer && openConnection(attempt) != 0) return -1;

    task->setKey(key);
    task->setStartTime(GetClock().nowUs());
    task->setResolver(0);
    pending_[key] = task;
    armCheck();
    if (!useServer) {
        sysDNS(key, task);
        return 0;
    }
    sendQuery(key, task);
    return 0;
}

void DNSResolver::armCheck() {
    if (checkToken_ == 0) scheduleCheck(kFirstCheckUs);
}

void DNSResolver::scheduleCheck(int64_t delayUs) {
    // The armed timer keeps the resolver alive; it disarms itself once
    // nothing is pending, and stop() cancels it.
    sp<DNSResolver> self = this;
    checkToken_ = env_->taskScheduler().scheduleDelayedTask(
        delayUs, [self] { checkDNSTaskHandler(self.get()); });
}

void DNSResolver::sendQuery(uint16_t key, const sp<DomainTask>& task) {
    uint8_t query[18 + kMaxDnsHostLength + 1];
    int size = buildDnsQuery(key, task->getHost(), query, sizeof query);
    if (size > 0 && connection_ != nullptr) {
        // The result of the write is not looked at: the task stays pending and a later check sends
        // it again. Resends carry the same id, so a late reply to an earlier send still counts.
        connection_->writeData(query, static_cast<uint32_t>(size), 0);
    }
}

void DNSResolver::sysDNS(uint16_t key, const sp<DomainTask>& task) {
    // From here on parse ignores name-server replies for this key.
    task->setResolver(1);
    if (systemResolver_ == nullptr) {
        systemResolver_ = new DomainHandler(env_, lookup_);
        if (systemResolver_->start() != 0) netLog(kTag, "id: %d, no system resolver", id_);
    }
    // The system resolver gets a task of its own, whose callback leads back to onSysDnsDone. The
    // requester's task waits in pending_ and is found again by the shared key.
    sp<DomainTask> sub = new DomainTask(task->getKind(), task->getHost());
    sub->setOwner(this);
    sub->setCallback(onSysDnsDone);
    sub->setKey(key);
    systemResolver_->doDNS(sub);
}

void DNSResolver::onSysDnsDone(int result, const sp<DomainTask>& subTask) {
    auto* resolver = static_cast<DNSResolver*>(subTask->getOwner().get());
    if (resolver == nullptr) return;
    if (result == 0) resolver->add1(subTask->getHost(), subTask->getAddress(), kSystemCacheSeconds);
    // A look-up that outlived its query's time-out may find its key drawn again
    // by a query for another host: that one is not answered by this.
    auto it = resolver->pending_.find(subTask->getKey());
    if (it == resolver->pending_.end() ||
        cacheKey(it->second->getHost()) != cacheKey(subTask->getHost())) {
        return;
    }
    resolver->onDomainFinish(result, subTask->getKey(), subTask->getAddress());
}

void DNSResolver::onDomainFinish(int result, uint16_t key, const char* address) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    // The reference is copied because erase drops the one in the map. With the entry gone, a
    // second result for the same key finds nothing, and the task completes once.
    sp<DomainTask> task = it->second;
    pending_.erase(it);
    if (result == 0) task->setAddress(address);
    task->postTaskDone(env_.get(), result);
}

void DNSResolver::incomingDataHandler(void* clientData, int) {
    auto* self = static_cast<DNSResolver*>(clientData);
    if (!self->socketOpen_ || self->connection_ == nullptr) return;
    // Holds the resolver until the handler returns, in case the work below drops the last other
    // reference.
    sp<DNSResolver> keep = self;
    sockaddr_in from{};
    int n = self->connection_->readData(self->replyBuffer_, sizeof self->replyBuffer_, from, 0);
    if (n == 0) return;  // nothing there, or an empty datagram
    if (n < 0) {
        // The next resend opens a new socket; the check timer goes on.
        netLog(kTag, "id: %d, read failed, dropping the socket", self->id_);
        // Pending queries are untouched; their age still decides when they are sent again or
        // handed over.
        self->socketOpen_ = false;
        self->connection_->disconnect();
        self->connection_ = nullptr;
        self->connectedServer_.clear();
        return;
    }
    if (from.sin_addr.s_addr != self->connection_->peerAddress() ||
        ntohs(from.sin_port) != kDnsPort) {
        return;
    }
    self->parse(self->replyBuffer_, static_cast<size_t>(n));
}

void DNSResolver::parse(const uint8_t* data, size_t length) {
    DnsReply reply = parseDnsReply(data, length);
    if (reply.kind == DnsReplyKind::kTooShort) {
        netLog(kTag, "id: %d, parse,length: %d", id_, static_cast<int>(length));
        return;
    }
    auto it = pending_.find(reply.id);
    if (it == pending_.end() || it->second->getResolver() != 0) {
        netLog(kTag, "id: %d, parse, no query with id %d", id_, reply.id);
        return;
    }
    // A malformed reply skips the question check, since its name may not have been readable. It is
    // merely logged below and cannot end the query.
    if (reply.kind != DnsReplyKind::kMalformed &&
        (reply.kind == DnsReplyKind::kNotAnswer ||
         !sameDnsName(reply.questionName, it->second->getHost()))) {
        netLog(kTag, "id: %d, parse, headerId: %d, not an answer to its query", id_, reply.id);
        return;
    }
    switch (reply.kind) {
        // A matching reply without answers ends the query at once. Malformed replies and those
        // without an address leave it pending, so resends and the system resolver still get their
        // turn.
        case DnsReplyKind::kNoAnswer:
            netLog(kTag, "id: %d, parse, headerId: %d, header->ancount: %d", id_, reply.id, 0);
            onDomainFinish(-1, reply.id, "");
            break;
        case DnsReplyKind::kMalformed:
            netLog(kTag, "id: %d, invalid answer: %d", id_, static_cast<int>(length));
            break;
        case DnsReplyKind::kNoAddress:
            netLog(kTag, "id: %d, invalid resource", id_);
            break;
        case DnsReplyKind::kAddress:
            // Must come before onDomainFinish, which erases the entry that `it` points to.
            add1(it->second->getHost(), reply.address, reply.ttl);
            onDomainFinish(0, reply.id, reply.address);
            break;
        default:
            break;
    }
}

void DNSResolver::checkDNSTaskHandler(void* clientData) {
    auto* self = static_cast<DNSResolver*>(clientData);
    // The timer has fired, so its token is cleared first; otherwise armCheck would take a check to
    // be armed and a later query would go unwatched.
    self->checkToken_ = 0;
    if (self->pending_.empty()) return;
    sp<DNSResolver> keep = self;
    const int64_t now = GetClock().nowUs();
    // Keys are collected first because onDomainFinish erases from pending_, which would break the
    // loop over it.
    std::vector<uint16_t> toSystem, expired;
    for (const auto& [key, task] : self->pending_) {
        const int64_t age = now - task->getStartTime();
        if (task->getResolver() == 0) {
            // At exactly 14 s neither branch applies and the query waits for the next check.
            // Resends use the first server, whatever attempt the query was filed with.
            if (age > kGiveUpAfterUs) {
                toSystem.push_back(key);
            } else if (age >= kResendAfterUs && age < kGiveUpAfterUs &&
                       self->openConnection(0) == 0) {
                self->sendQuery(key, task);
            }
        } else if (age > kGiveUpAfterUs) {
            expired.push_back(key);
        }
    }
    for (uint16_t key : toSystem) {
        sp<DomainTask> task = self->pending_[key];
        // Turns new queries to the system resolver. Others already waiting for a name server are
        // still resent until they pass the age limit themselves.
        self->systemMode_ = 1;
        // The system resolver gets a full 14 s of its own: a query handed over at 16 s is given up
        // at the first check after 30 s.
        task->setStartTime(now);
        self->sysDNS(key, task);
    }
    for (uint16_t key : expired) {
        sp<DomainTask> task = self->pending_[key];
        if (self->systemResolver_ != nullptr) self->systemResolver_->cancelDoDns(task);
        self->onDomainFinish(-4, key, "");
    }
    // With nothing pending the timer is not armed again, which also ends its hold on the resolver.
    if (!self->pending_.empty()) self->scheduleCheck(kCheckPeriodUs);
}

}  // namespace mirado
