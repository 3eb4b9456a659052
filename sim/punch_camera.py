"""The camera's side of hole punching, on the camera's one UDP socket (the
one its reliable-UDP sessions use, so every path the relay punches ends at
the sessions).

It registers with the P2P-server simulator (punch_server.py's 0x7E01, every
half second, which also keeps the camera's own NAT mapping towards the
server), sends probes towards the relay when the server orders it (0x7E02),
and answers every probe (0x1008) with a plain probe to its sender. Probes
are 76 bytes: u16 0x1008, u16 72, body all zero."""

import socket
import struct
import threading
import time

from sim_support import fixed_text

REGISTER, ORDER, PROBE = 0x7E01, 0x7E02, 0x1008


def probe():
    return struct.pack("<HH", PROBE, 72) + bytes(72)


class PunchCamera:
    def __init__(self, sock, device_id, server, private, log):
        self.sock = sock
        self.device_id = device_id
        self.server = server            # (address, port) of the punching side
        self.private = private          # (address, port) the camera tells the server
        self.log = log
        self.lock = threading.Lock()
        self.probes_seen = []           # "addr:port" of each probe received
        self.orders = 0

    def start(self):
        threading.Thread(target=self.register_loop, daemon=True).start()

    def register_loop(self):
        body = (fixed_text(self.device_id, 32) + fixed_text(self.private[0], 16) +
                struct.pack("<H", self.private[1]))
        while True:
            try:
                self.sock.sendto(struct.pack("<HH", REGISTER, len(body)) + body, self.server)
            except OSError:
                pass
            time.sleep(0.5)

    def on_datagram(self, data, addr):
        """True when the datagram was punching's (the sessions never see it)."""
        if len(data) < 4:
            return False
        kind = struct.unpack_from("<H", data, 0)[0]
        if kind == ORDER and addr == self.server and len(data) >= 54:
            relay = (data[36:52].split(b"\0", 1)[0].decode(), struct.unpack_from("<H", data, 52)[0])
            with self.lock:
                self.orders += 1
            self.log("punch order towards %s:%d" % relay)
            threading.Thread(target=self.send_probes, args=(relay,), daemon=True).start()
            return True
        if kind == PROBE and len(data) == 76:
            with self.lock:
                self.probes_seen.append("%s:%d" % addr)
            self.log("probe from %s:%d" % addr)
            self.sock.sendto(probe(), addr)
            return True
        return False

    def send_probes(self, relay):
        for _ in range(5):
            try:
                self.sock.sendto(probe(), relay)
            except OSError:
                pass
            time.sleep(0.05)

    def command(self, words):
        cmd = words[0] if words else ""
        with self.lock:
            if cmd == "probes":
                return " ".join([str(len(self.probes_seen))] + self.probes_seen)
            if cmd == "orders":
                return str(self.orders)
        return None
