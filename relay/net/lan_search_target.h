// Where LAN search requests go: the destination addresses and the UDP port,
// from BREVALT_LAN_SEARCH_ADDRS (comma-separated IPv4 addresses) and
// BREVALT_LAN_SEARCH_PORT (1500 unless set). Both searches of the relay, the
// service's and the stand-alone one, read them here, each with its own
// built-in list of addresses. Any thread; read once by each search when it
// is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirado {

// The service's search: the limited broadcast and the cameras' usual subnet.
constexpr const char* kLanSearchDestinations = "255.255.255.255,192.168.99.255";
// The stand-alone search also asks the cameras' multicast group.
constexpr const char* kLanSearchIndepDestinations = "255.255.255.255,235.10.10.10,192.168.99.255";
constexpr int kLanSearchPort = 1500;

// The addresses of BREVALT_LAN_SEARCH_ADDRS, or those of builtIn when unset.
std::vector<std::string> lanSearchDestinations(const char* builtIn);
// BREVALT_LAN_SEARCH_PORT, or 1500.
uint16_t lanSearchPort();

}  // namespace mirado
