// The asynchronous TCP connect of the network thread: a Connection0Handler
// opens one Connection0 at a time and reports the outcome through a
// Connection0Task, whose completion runs later on the network thread as
// procedure(result, task):
//    0  connected: task->getConnection0() is the open connection;
//   -1  no socket, no address or no usable family;
//   >0  the error number of the failed connect (ECONNREFUSED, ...).
//
// Usage (network thread):
//   sp<Connection0Task> task = new Connection0Task(self, &Requester::onConnected);
//   handler->openConnection(task, "192.0.2.1", 28640);
// A host name instead of an address is looked up on a thread of its own,
// never on the network thread; the connect follows on the network thread.
// closeConnection() drops the task (its completion no longer runs), the
// connection and the timers.
//
// Threads: network thread only (the loop of the environment given).
#pragma once

#include <cstdint>
#include <string>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection0.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class Connection0Task : public RefBase {
  public:
    using Completion = void (*)(int result, const sp<Connection0Task>& task);

    Connection0Task(const sp<RefBase>& requester, Completion completion)
        : requester_(requester), completion_(completion) {}

    // A posted completion that has not run yet no longer runs.
    void stop() { active_ = 0; }
    void setResult(int result, const sp<Connection0>& connection) {
        result_ = result;
        connection_ = connection;
    }
    int getResult() const { return result_; }
    const sp<RefBase>& getObject() const { return requester_; }
    const sp<Connection0>& getConnection0() const { return connection_; }
    // Runs the completion later on the network thread; the task stays alive
    // until then.
    void postTaskDone(MyUsageEnvironment* env);

  private:
    static void connectedTaskDoneHandler(const sp<RefBase>& a, const sp<RefBase>& b);

    sp<RefBase> requester_;
    Completion completion_;
    sp<Connection0> connection_;
    int result_ = 0;
    int active_ = 0;
};

class Connection0Handler : public RefBase {
  public:
    // The blocking look-up of a host name: its first address as numeric text
    // (IPv4 or IPv6), empty when it has none. Runs off the network thread.
    using HostLookup = std::string (*)(const char* host);

    // lookup replaces the platform's look-up (tests).
    Connection0Handler(const sp<MyUsageEnvironment>& env, uint32_t id, HostLookup lookup = nullptr);

    // 1 when an open is already under way; else starts one (on the next turn
    // of the loop) and returns 0.
    int openConnection(const sp<Connection0Task>& task, const char* address, uint16_t port);
    void closeConnection();
    uint32_t getId() const { return id_; }

  protected:
    ~Connection0Handler() override;

  private:
    void openConnection0Handler();
    void complete(int result);
    // Looks host up on a thread of its own; the connect to what it finds
    // then starts on the network thread.
    void lookUpThenOpen(const char* host, uint16_t port);
    static void lookedUpHandler(const sp<RefBase>& a, const sp<RefBase>& b);
    static void connectingHandler(void* clientData, int mask);
    // The check timer's step: it only disarms the timer. Nothing arms it today; a
    // bound on the connect would go here.
    static void checkConnectHandler(void* clientData);

    sp<MyUsageEnvironment> env_;
    sp<Connection0Task> task_;
    sp<Connection0> connection_;
    TaskToken openToken_ = 0;
    TaskToken checkToken_ = 0;  // nothing arms it
    const uint32_t id_;
    HostLookup lookup_;
    bool connecting_ = false;  // the writable handler is set
    bool lookingUp_ = false;   // a host name is being looked up
    uint64_t lookups_ = 0;     // numbers the look-ups; only the latest counts
};

}  // namespace mirado
