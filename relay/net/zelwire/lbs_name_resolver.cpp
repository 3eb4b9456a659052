/*
 * Accepts a host only if inet_pton parses it as IPv4 or IPv6 text, and calls done before
 * returning.
 */
#include "relay/net/zelwire/lbs_name_resolver.h"

#include <arpa/inet.h>

namespace mirado {

int NumericLbsNameResolver::resolveHost(const std::string& host, Done done) {
    // Large enough for either family; the parsed bytes are not used.
    in6_addr scratch;
    bool numeric = inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                   inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    if (done) done(numeric ? 0 : -1, numeric ? host : std::string());
    return 0;
}

}  // namespace mirado
