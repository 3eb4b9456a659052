#!/usr/bin/env python3
"""A household camera, as far as the relay's tests need one.

LAN search side: listens for search requests on UDP (port 1500 by default,
all interfaces, broadcasts included) and answers each valid one, unicast to
its sender, with a search reply carrying the camera's device id and its UDP
and TCP ports.

  request (36 bytes):  u16 0xA007, u16 32, device id[32] (all zero: anyone)
  reply (72 bytes):    u16 0xA008, u16 68, device id[32], u16 udp port,
                       u16 tcp port, 32 bytes of zero
All integers are little-endian. Requests of another size, command or length,
or for another device id, are ignored.

Options:
  --id ID            device id (default SIMCAM0001)
  --udp-port N       UDP port announced (default 32108)
  --tcp-port N       TCP port announced (default 34567)
  --search-port N    port to listen on (default 1500)
  --bind ADDR        address to listen on (default 0.0.0.0)
  --empty-first      send an empty datagram to the searcher before each reply
  --log FILE         append one line per request answered, and "ready" at start
"""
import argparse
import socket
import struct

SEARCH_REQUEST = 0xA007
SEARCH_REPLY = 0xA008


def parse_request(data):
    """The device id asked for (b"" for anyone), or None when not a request."""
    if len(data) != 36:
        return None
    command, length = struct.unpack_from("<HH", data, 0)
    if command != SEARCH_REQUEST or length != 32:
        return None
    return data[4:36].rstrip(b"\x00")


def build_reply(device_id, udp_port, tcp_port):
    body = device_id.encode("ascii")[:32].ljust(32, b"\x00")
    body += struct.pack("<HH", udp_port, tcp_port) + b"\x00" * 32
    return struct.pack("<HH", SEARCH_REPLY, len(body)) + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--id", default="SIMCAM0001")
    ap.add_argument("--udp-port", type=int, default=32108)
    ap.add_argument("--tcp-port", type=int, default=34567)
    ap.add_argument("--search-port", type=int, default=1500)
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--empty-first", action="store_true")
    ap.add_argument("--log")
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((args.bind, args.search_port))
    log = open(args.log, "a", buffering=1) if args.log else None
    if log:
        log.write("ready\n")
    reply = build_reply(args.id, args.udp_port, args.tcp_port)
    while True:
        data, peer = sock.recvfrom(2048)
        wanted = parse_request(data)
        if wanted is None or (wanted and wanted != args.id.encode("ascii")):
            continue
        if args.empty_first:
            sock.sendto(b"", peer)
        sock.sendto(reply, peer)
        if log:
            log.write("answered %s:%d\n" % peer)


if __name__ == "__main__":
    main()
