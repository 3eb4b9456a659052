// The two connect-and-login flows of a data channel. ConnChannelPeer
// connects straight to the camera (its LAN address or an address that
// pre-connection found); ConnChannelFWD connects through the forwarding
// server whose address the service obtains. Each opens its Connection, polls
// it until connected, logs in with a TevoLoginHelper, polls for the reply
// and hands the result to DataChannel::onAuth. Every failure ends in one
// call into the channel (onConnectFailed, onDisconnected or onAuth), which
// decides what the listener hears.
//
// Threads: everything runs on the owning channel's looper thread (the
// polling is done with channel messages, and the channel stops its flows
// there too), so a flow needs no lock of its own and holds none while it
// calls into its channel. A flow never calls the channel's listener
// directly.
#pragma once

#include <cstdint>

#include "relay/foundation/ref_base.h"
#include "relay/foundation/strong_pointer.h"
#include "relay/net/connection.h"
#include "relay/net/connection1.h"
#include "relay/p2p/open_pro_listener.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/tevo_login_helper.h"

namespace mirado {

class DataChannel;

// Which attempt a flow makes (and its connect budget).
enum ConnectingFlow : int {
    CONNECTING_FLOW_NONE = 0,
    CONNECTING_FLOW_LAN = 1,  // the peer flow's LAN attempt: 6 s
    CONNECTING_FLOW_PRECONNECTED =
        2,  // the peer flow's pre-connected address: 20 s (12 s reconnecting)
    CONNECTING_FLOW_FWD_OPEN = 3,
    CONNECTING_FLOW_FWD = 4,  // the forward flow: 10 s
};

// Which flow reports to the channel.
enum ConnType : int {
    CONN_TYPE_PEER = 1,
    CONN_TYPE_FWD = 2,
};

// Progress codes given to the listener's onOpenVideoProcess.
enum OpenVideoProgress : int {
    PROGRESS_PEER_UDP = 1,
    PROGRESS_PEER_TCP = 2,
    PROGRESS_FWD_OPENED = 3,
    PROGRESS_FWD_FLOW_SET = 4,
    PROGRESS_FWD_TCP_OPENED = 5,
    PROGRESS_FWD_STOPPED = 10,
    PROGRESS_FWD_LOGIN = 11,
    PROGRESS_FWD_CONNECT_TIMEOUT = 12,
    PROGRESS_FWD_CONNECT_ERROR = 13,
};

// Codes a flow reports its failures with.
enum FlowFailure : int {
    FLOW_OPEN_FAILED = 5001,
    FLOW_PEER_CONNECT_FAILED = 5810,
    FLOW_FWD_CONNECT_FAILED = 6110,
};

class IConnChannel : public RefBase {
  public:
    virtual int setFlowConnectMode(ConnectMode mode, const char* ip, uint16_t port) = 0;
    virtual int nextConnectingFlow(ConnectingFlow flow) = 0;
    virtual int openChnConnection(int, const sp<Connection1>& udpSocket) = 0;
    virtual void stopChnConnecting() = 0;
    virtual void onChnConnectedCheck() = 0;
    virtual void onChnConnected() = 0;
    virtual void onReLogin() = 0;
    virtual void onChnConnectFailed(ConnErrCode code) = 0;
    virtual void onChnLogining() = 0;

    ConnectMode getFlowConnectMode() const { return mode_; }
    ConnectingFlow getConnectingFlow() const { return flow_; }
    sp<TevoLoginHelper> getLoginHelper() const { return login_; }
    sp<Connection> getConnection() const { return connection_; }
    const char* getIp() const { return ip_; }
    uint16_t getPort() const { return port_; }

  protected:
    IConnChannel(DataChannel* channel, unsigned id);
    ~IConnChannel() override = default;

    // Writes the login request on the flow's connection; false (logged)
    // when it could not be written.
    bool requestLogin();
    // Reports the connect to the channel and goes on as it answers: the
    // login taken at once (login skipped), a login request, or the end.
    void afterConnect(ConnType type, int loginMessage, const char* tag);
    // Sends the login (again) and starts waiting for the reply.
    void beginLogin(ConnType type, int loginMessage, bool relogin, const char* tag);
    // One poll of the reply; a final result goes to the channel's onAuth.
    void pollLogin(ConnType type, int loginMessage, int reloginMessage, const char* tag);
    // Disconnects and drops the connection, uncounting the client.
    void dropConnection();
    void storeAddress(const char* ip, uint16_t port);

    DataChannel* const channel_;
    const unsigned id_;
    sp<Connection> connection_;
    sp<TevoLoginHelper> login_;
    // The current wait ends at this time of the relay's clock, however long
    // each poll took.
    void setBudget(int ms);
    bool budgetLeft() const;

    int64_t stepStartUs_ = 0;
    int64_t deadlineUs_ = 0;
    ConnectMode mode_ = CONNECT_MODE_NONE;
    ConnectingFlow flow_ = CONNECTING_FLOW_NONE;
    uint16_t port_ = 0;
    char ip_[128] = {};
    bool counted_ = false;
};

class ConnChannelPeer : public IConnChannel {
  public:
    ConnChannelPeer(DataChannel* channel, unsigned id) : IConnChannel(channel, id) {}

    int setFlowConnectMode(ConnectMode mode, const char* ip, uint16_t port) override;
    int nextConnectingFlow(ConnectingFlow flow) override;
    // Opens the connection for the mode: 2 reliable UDP to the address, 4 or
    // 16 TCP, 8/64/128 reliable UDP over udpSocket. Non-zero: the flow stops
    // and the channel hears onConnectFailed(1, 0, 5001).
    int openChnConnection(int, const sp<Connection1>& udpSocket) override;
    void stopChnConnecting() override;
    void onChnConnectedCheck() override;  // message 14
    void onChnConnected() override;
    void onReLogin() override;  // message 30
    void onChnConnectFailed(ConnErrCode code) override;
    void onChnLogining() override;  // message 15
};

class ConnChannelFWD : public IConnChannel, public OpenProListener {
  public:
    ConnChannelFWD(DataChannel* channel, unsigned id);

    int setFlowConnectMode(ConnectMode mode, const char* ip, uint16_t port) override;
    int nextConnectingFlow(ConnectingFlow flow) override;
    int openChnConnection(int, const sp<Connection1>&) override { return 0; }
    void stopChnConnecting() override;
    void onChnConnectedCheck() override;  // message 17
    void onChnConnected() override;
    void onReLogin() override;  // message 29
    void onChnConnectFailed(ConnErrCode code) override;
    void onChnLogining() override;  // message 18

    // The forwarding server's answer: posts channel message 16.
    void callBackFwdInfo(int result, const char* ip, int port);
    // Message 16: connects to the forwarding address (result 0) or reports
    // why the forwarding server cannot be used.
    void openFwdConnection(int result, const char* ip, int port);
    int getFwdCmdIndex() const { return 0; }
    // Both hand the value to the channel's listener (onOpenVideoProcess).
    void OpenVideProState(int value) override;
    void updateOpenVideProState(int value);
    // The flow keeps the channel it was made with.
    void setDataChannel(DataChannel*) {}

  protected:
    ~ConnChannelFWD() override;
};

}  // namespace mirado
