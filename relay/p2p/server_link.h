// ServerLink: the one TCP connection of a server client that runs on the
// network thread (the cloud-token handler, the P2P-server handler): the
// asynchronous connect (Connection0Handler), then the connection read into
// the client's IParser whenever it is readable.
//
// Usage (network thread):
//   link_.open(env_, id_, new Connection0Task(this, connectedHandler), address, port);
//   ... in the completion, on result 0:
//   link_.attach(env_, connection, this, incomingDataHandler, this);
//   ... in incomingDataHandler:  if (link_.read(env_, this) < 0) /* lost */;
//   link_.close(env_);
//
// A value owned by its client; network thread only. Nothing here blocks.
#pragma once

#include <cstdint>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection0.h"
#include "relay/net/connection0_handler.h"
#include "relay/net/i_parser.h"
#include "relay/net/usage_environment.h"

namespace mirado {

struct ServerLink {
    // Drops any earlier connect and connection and starts a connect; task's
    // completion tells the outcome.
    void open(const sp<MyUsageEnvironment>& env, uint32_t id, const sp<Connection0Task>& task,
              const char* address, uint16_t port);
    // Keeps the connection, empties parser's buffer and has proc(clientData)
    // called whenever the connection is readable or fails.
    void attach(const sp<MyUsageEnvironment>& env, const sp<Connection0>& connection,
                IParser* parser, BackgroundHandlerProc* proc, void* clientData);
    // Reads what has arrived into parser and hands it on (handleDataBytes):
    // the byte count, 0 when nothing was there, -1 when the connection failed
    // (then the connection and the connector are dropped). The caller keeps
    // itself alive across the call: a completion may drop its last reference.
    int read(const sp<MyUsageEnvironment>& env, IParser* parser);
    // Drops the connect (its completion no longer runs) and the connection.
    void close(const sp<MyUsageEnvironment>& env);

    sp<Connection0Handler> connector;
    sp<Connection0> connection;
};

}  // namespace mirado
