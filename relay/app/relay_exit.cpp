/*
 * Flushes the log's streams, because _exit leaves stdio buffers unwritten.
 */
#include "relay/app/relay_exit.h"

#include <unistd.h>

#include "relay/app/relay_log.h"

void endRelay(RelayExitStatus status) {
    flushRelayLog();
    ::_exit(status);
}
