// DNSResolver: turns host names into IPv4 text for the service's handlers.
// It asks its own name server (port 53) with queries over UDP, retries on a
// timer and, when a query stays unanswered, hands the name to the platform's
// blocking resolver on a looper thread (DomainHandler). The name server is
// the one in NetEnvironment's store (by default the first IPv4 address of
// BREVALT_DNS_SERVERS; a second attempt asks the second); without one every
// query goes to the platform's resolver at once.
//
// Usage (network thread):
//   sp<DomainTask> task = new DomainTask(0, "lbs.example.com");
//   task->setOwner(self);               // kept alive with the task
//   task->setCallback(&Requester::onResolved);
//   resolver->doDNS(task, 0);
// The completion runs later on the network thread as callback(result, task):
//    0  resolved: task->getAddress() holds the dotted IPv4 text;
//   -1  empty, overlong (over 63 characters) or invalid host, a reply
//       without answer records, or the platform's resolver found nothing;
//   -4  the platform's resolver did not answer in time.
// doDNS returns -1 without any completion only when the name-server socket
// cannot be opened.
//
// Replies are taken only from the name server's address and port 53, with
// the id of a pending query (ids are random) and that query's question; every
// read is bounded by the bytes received. Answers are cached for their TTL
// (at most a day; system results for 5 minutes).
//
// Timing (the relay's clock): the first check runs 4 s after a query found
// no check armed, then every 2 s; a query at least 2 and under 14 s old is
// sent again on the same socket; one older than 14 s goes to the platform's resolver (and from
// then on all queries do, until stop()); one with the platform's resolver
// for more than 14 s completes with -4.
//
// A resolver its owner releases without stop() lives on until its pending
// queries have completed (the check timer holds it).
//
// Threads: every operation on the network thread (the loop of the
// environment given), except that the worker thread posts its results back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection1.h"
#include "relay/net/domain_handler.h"
#include "relay/net/domain_task.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class DNSResolver : public RefBase {
  public:
    // Asks the name server of NetEnvironment's store, read at each query.
    DNSResolver(const sp<MyUsageEnvironment>& env, uint32_t id);
    // Asks the given name servers (IPv4 texts; others are ignored), first one
    // first; lookup replaces the platform's blocking look-up (tests).
    DNSResolver(const sp<MyUsageEnvironment>& env, uint32_t id,
                const std::vector<std::string>& servers, SystemLookup lookup = nullptr);

    int start() { return 0; }
    // Drops the socket, the check timer, the pending queries (none of their
    // completions runs) and the platform-resolver worker. The cache stays.
    void stop();

    // attempt 0 asks the first name server, 1 the second (or the first when
    // there is only one). See the header comment for results.
    int doDNS(const sp<DomainTask>& task, int attempt);

    // Cache look-up: 0 with the address copied (at most length bytes,
    // terminated), -1 when not cached or expired.
    int localDNS(const char* host, char* destination, size_t length);
    // Adds or replaces a cache entry kept for ttlSeconds.
    void add1(const char* host, const char* address, uint32_t ttlSeconds = 300);
    void remove1(const char* host);

    // The key of a new query: random, never 0, not pending.
    uint16_t obtainKey();
    // Files the task under `key` and sends its query (attempt as for doDNS),
    // without the cache look-up: 0 taken; -1 with no completion when the key
    // is 0 or already pending or the name-server socket cannot be opened.
    int dnsResolve(const sp<DomainTask>& task, uint16_t key, int attempt);

    // Completes the pending query with that key, if any.
    void onDomainFinish(int result, uint16_t key, const char* address);

    size_t pendingCount() const { return pending_.size(); }
    bool systemMode() const { return systemMode_ != 0; }

  protected:
    ~DNSResolver() override;

  private:
    struct CacheEntry {
        std::string address;
        int64_t expiresUs;
    };

    int openConnection(int attempt);
    // The name server an attempt asks; empty when there is none.
    std::string nameServerFor(int attempt) const;
    void sendQuery(uint16_t key, const sp<DomainTask>& task);
    void sysDNS(uint16_t key, const sp<DomainTask>& task);
    void parse(const uint8_t* reply, size_t length);
    void armCheck();
    void scheduleCheck(int64_t delayUs);
    static void incomingDataHandler(void* clientData, int mask);
    static void checkDNSTaskHandler(void* clientData);
    static void onSysDnsDone(int result, const sp<DomainTask>& subTask);

    sp<MyUsageEnvironment> env_;
    uint32_t id_;
    std::vector<std::string> servers_;  // when not asking the store
    bool useStore_ = false;
    SystemLookup lookup_ = nullptr;
    std::map<uint16_t, sp<DomainTask>> pending_;
    std::map<std::string, CacheEntry> cache_;
    sp<Connection1> connection_;
    std::string connectedServer_;
    sp<DomainHandler> systemResolver_;
    uint8_t replyBuffer_[2048];
    TaskToken checkToken_ = 0;
    int systemMode_ = 0;
    bool socketOpen_ = false;
};

}  // namespace mirado
