// Small value types shared by the P2P service, its device records and the
// data channels: how a channel reaches a camera (ConnectMode), how far the
// search for a path has come (SearchFlow), and the codes a failed connection
// is reported with (ConnErrCode). Plain enumerations; any thread may use them.
#pragma once

namespace mirado {

// How a data channel reaches its camera; bit values, so a set of modes fits
// in one int. Below 256: LAN, pre-connected and punched paths.
enum ConnectMode : int {
    CONNECT_MODE_NONE = 0,
    CONNECT_MODE_LAN_UDT = 2,      // LAN, over the reliable UDP transport
    CONNECT_MODE_LAN_TCP = 4,      // LAN, over TCP
    CONNECT_MODE_UDP_PRIVATE = 8,  // UDP to the private address (one public address on both sides)
    CONNECT_MODE_TCP = 16,
    CONNECT_MODE_PUNCH_1 = 64,    // a punched UDP path
    CONNECT_MODE_PUNCH_2 = 128,   // a punched UDP path, second kind
    CONNECT_MODE_FWD_TCP = 256,   // the forwarding server over TCP
    CONNECT_MODE_FWD_UDT = 512,   // the forwarding server over the reliable UDP transport
    CONNECT_MODE_WRAPPED = 1024,  // nothing in the relay sets it
};

// How far the search for a path to a device has come. 0 to 4: still
// searching (a new device starts at 0).
enum SearchFlow : int {
    SEARCH_FLOW_START = 0,
    SEARCH_FLOW_SEARCHING_4 = 4,
    SEARCH_FLOW_ENDED = 5,         // no path: offline or lost, or no P2P server known
    SEARCH_FLOW_READY = 6,         // online or in the LAN; pre-connection may run
    SEARCH_FLOW_PRECONNECTED = 7,  // a pre-connect result is stored
};

// Why a connection failed or ended. Values of both signs: the device's own
// login codes pass through unchanged, so this is an open set of ints.
enum ConnErrCode : int {
    CONN_ERR_NONE = 0,
    CONN_ERR_SOCKET = -4000,        // any socket error without a code of its own
    CONN_ERR_NET_UNREACH = -4101,   // network unreachable
    CONN_ERR_TIMED_OUT = -4110,     // connect timed out
    CONN_ERR_REFUSED = -4111,       // connection refused
    CONN_ERR_HOST_UNREACH = -4113,  // host unreachable
};

// The code for a socket error number (errno): the four above by name, every
// other number CONN_ERR_SOCKET.
ConnErrCode tevo_get_errcode(int error);

}  // namespace mirado
