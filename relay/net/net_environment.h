// NetEnvironment: what the network layer knows of the machine's network (its
// type and state bits, the local address) and the external-address probe,
// which asks the first P2P server over UDP (port 28678) which address it
// sees us at. The probe is sent at once and again every 2 s until a reply
// comes or 10 s have passed; only a reply from the probed server counts.
//
// The relay builds none today; the P2P-server handler would own one. What
// the relay does use is the class's process-wide name-server store, which
// the DNS resolver asks (getNameserver, setNameserver).
// Threads: network thread only (the loop of the environment given); the
// accessors of the flags and addresses likewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection1.h"
#include "relay/net/usage_environment.h"

namespace mirado {

constexpr uint16_t kExtIpProbePort = 28678;

class NetEnvironment : public RefBase {
  public:
    // firstServer gives the address of the service's first P2P server, empty
    // when it knows none (the probe then goes nowhere).
    NetEnvironment(const sp<MyUsageEnvironment>& env, uint32_t id,
                   std::function<std::string()> firstServer);

    int start();
    // Ends a running probe. Does nothing when not started.
    int stop();

    // Starts the probe (a running one starts over).
    void requestExtIP();
    // The network changed: the probe starts over on a new socket.
    void networkChanged();
    // Stops resending; a reply may still arrive.
    void disableNetTask();

    void setNetworkType(int type) { networkType_ = type; }
    int getNetworkType() const { return networkType_; }
    bool isMobileNet() const { return networkType_ == 0; }
    void setNetState(int bits, bool on) { netState_ = on ? netState_ | bits : netState_ & ~bits; }
    int getNetState() const { return netState_; }
    bool haveNetState(int bits) const { return (netState_ & bits) != 0; }
    // Empty until a reply has come.
    const char* getExtIP() const { return extIp_; }
    bool haveExtIP() const { return extIpReceived_; }
    // Kept only when it is a dotted IPv4 address; otherwise forgotten.
    void setLocalIP(const char* address);
    const char* getLocalIP() const { return localIp_; }
    bool haveLocalIP() const { return haveLocalIp_; }
    void setMayPunch(bool may) { mayPunch_ = may; }
    bool mayPunch() const { return mayPunch_; }

    // The name-server store, process-wide; any thread. Until setNameserver
    // stores an address, the store holds its default: the first IPv4 address
    // of BREVALT_DNS_SERVERS, read at each call (none by default: names then go
    // to the platform's resolver).
    //
    // 0 with the stored address copied (at most length bytes, terminated) when
    // the store holds a dotted IPv4 address; -1 otherwise.
    static int getNameserver(char* destination, size_t length);
    // Stores text when it is a dotted IPv4 address (15 characters at most);
    // anything else leaves the store as it is.
    static void setNameserver(const char* text);
    // The server of a second attempt: the second IPv4 address of
    // BREVALT_DNS_SERVERS when it has one, else the store's. Results as for
    // getNameserver.
    static int getSecondNameserver(char* destination, size_t length);
    // Forgets a stored address, so the default applies again (tests).
    static void resetNameserver();

  protected:
    ~NetEnvironment() override;

  private:
    void openConnectionTask();
    void nextNetFlow();
    void sendProbe();
    void dropProbe();
    static void netTaskHandler(void* clientData);
    static void incomingDataHandler(void* clientData, int mask);

    sp<MyUsageEnvironment> env_;
    std::function<std::string()> firstServer_;
    sp<Connection1> probe_;
    TaskToken probeToken_ = 0;
    const uint32_t id_;
    int remainingMs_ = 0;
    int netState_ = 0;
    int networkType_ = 1;
    std::string probedServer_;
    char extIp_[16] = {};
    char localIp_[16] = {};
    bool haveLocalIp_ = false;
    bool extIpReceived_ = false;
    bool mayPunch_ = true;
    bool started_ = false;
};

// The C library's random() and srandom().
long tevo_create_random();
void tevo_create_srandom(unsigned seed);

}  // namespace mirado

// NetEnvironment::getNameserver under C linkage; nothing in the relay calls it.
extern "C" int have_nameserver(char* destination, size_t length);
