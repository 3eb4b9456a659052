/*
 * Takes one TCP connection through connect, event registration, reading and teardown. open and a
 * failed read both go through close, which therefore accepts either member being null and can be
 * repeated.
 */
#include "relay/p2p/server_link.h"

namespace mirado {

void ServerLink::open(const sp<MyUsageEnvironment>& env, uint32_t id,
                      const sp<Connection0Task>& task, const char* address, uint16_t port) {
    close(env);
    connector = new Connection0Handler(env, id);
    connector->openConnection(task, address, port);
}

void ServerLink::attach(const sp<MyUsageEnvironment>& env, const sp<Connection0>& opened,
                        IParser* parser, BackgroundHandlerProc* proc, void* clientData) {
    connection = opened;
    parser->resetDataBuffer();
    env->taskScheduler().setBackgroundHandling(
        connection->fInputSocketNum(), SOCKET_READABLE | SOCKET_EXCEPTION, proc, clientData);
}

int ServerLink::read(const sp<MyUsageEnvironment>& env, IParser* parser) {
    if (connection == nullptr) return 0;
    // A full buffer would leave no room to read into, so its unparsed bytes are dropped.
    if (parser->freeBytes() == 0) parser->resetDataBuffer();
    const int n = connection->readData(parser->writePointer(), parser->freeBytes(), 0);
    if (n > 0) {
        parser->handleDataBytes(n);
        return n;
    }
    if (n == 0) return 0;  // nothing there after all
    close(env);
    return -1;
}

void ServerLink::close(const sp<MyUsageEnvironment>& env) {
    if (connector != nullptr) connector->closeConnection();
    connector = nullptr;
    if (connection == nullptr) return;
    // Events go off before the disconnect, while the connection can still be asked for the socket
    // number they were registered under.
    env->taskScheduler().disableBackgroundHandling(connection->fInputSocketNum());
    connection->disconnect();
    connection = nullptr;
}

}  // namespace mirado
