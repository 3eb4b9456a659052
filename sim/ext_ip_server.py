#!/usr/bin/env python3
"""The P2P server's external-address service: a UDP socket on port 28678
that answers a probe (command 0x1019, u16 length 4, u32 value; little-endian)
with command 0x101A and, in the 16 bytes from offset 8, the address it saw
the probe come from as NUL-padded text.

Usage: ext_ip_server.py --address A --control PORT [--port 28678]
Control lines (one answer line each):
  mode answer|silent|garbage|long   how probes are answered; long sends a
                                    reply whose address field has no NUL
  probes                            count, then each probe's value; every
                                    probe received before the line counts
  malformed, connections, now       as every server simulator
"""

import argparse
import os
import select
import socket
import struct
import threading

import sim_support

PROBE = 0x1019
REPLY = 0x101A


log = sim_support.log


class State(sim_support.ServerState):
    def __init__(self):
        super().__init__()
        self.mode = "answer"
        self.probes = []
        # Held while datagrams are taken, so a control line can take those
        # still waiting before it answers.
        self.receiving = threading.Lock()
        self.sock = None


def serve(state, sock):
    while True:
        select.select([sock], [], [])
        with state.receiving:
            take_waiting(state, sock)


def take_waiting(state, sock):
    """Handles every datagram waiting on sock (call with state.receiving held)."""
    while True:
        try:
            data, sender = sock.recvfrom(2048, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        handle(state, sock, data, sender)


def handle(state, sock, data, sender):
    """Counts one datagram and answers it as the mode says."""
    if len(data) != 8:
        with state.lock:
            state.malformed += 1
        return
    command, length, value = struct.unpack("<HHI", data)
    if command != PROBE or length != 4:
        with state.lock:
            state.malformed += 1
        return
    with state.lock:
        state.probes.append(value)
        mode = state.mode
    log("probe 0x%x from %s:%d (%s)" % (value, sender[0], sender[1], mode))
    if mode == "silent":
        return
    if mode == "garbage":
        sock.sendto(os.urandom(24), sender)
        return
    if mode == "long":
        sock.sendto(struct.pack("<HHI", REPLY, 16, 0) + b"1" * 16, sender)
        return
    sock.sendto(struct.pack("<HHI", REPLY, 16, 0) + sim_support.fixed_text(sender[0], 16),
                sender)


class Control(sim_support.ServerControl):
    def handle(self, words):
        cmd = words[0] if words else ""
        st = self.state
        with st.lock:
            if cmd == "mode" and len(words) == 2:
                st.mode = words[1]
                return "ok"
        if cmd == "probes":
            with st.receiving:
                take_waiting(st, st.sock)
        with st.lock:
            if cmd == "probes":
                return " ".join([str(len(st.probes))] + ["%d" % v for v in st.probes])
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=28678)
    parser.add_argument("--control", type=int, required=True)
    args = parser.parse_args()
    state = State()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    state.sock = sock
    threading.Thread(target=serve, args=(state, sock), daemon=True).start()
    Control(sim_support.listen(args.address, args.control), log, state).run()


if __name__ == "__main__":
    main()
