// OpenProListener: told how far opening a path to a camera has come. The
// P2P-server handler tells it the states of its server connection (6 to 9
// below); the forward flow of a data channel is one and hands its progress
// codes on to the channel's listener (onOpenVideoProcess).
//
// Threads: called on the thread of whoever reports (the handler's network
// thread, the channel's looper); an implementation needs no lock of its own
// for that.
#pragma once

namespace mirado {

class OpenProListener {
  public:
    // The P2P-server handler's states.
    enum State : int {
        kNoServer = 6,
        kRequestSent = 7,
        kConnectFailed = 8,
        kReconnecting = 9,
    };
    virtual ~OpenProListener() = default;
    virtual void OpenVideProState(int state) = 0;
};

}  // namespace mirado
