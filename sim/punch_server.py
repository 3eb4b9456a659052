"""The UDP side of the P2P-server simulator: hole punching.

Every datagram is ZelWire-framed (u16 type, u16 body length, little-endian).
Addresses are dotted IPv4 texts NUL-padded to 16 bytes, ports little-endian
u16; offsets below count from the start of the datagram.

  0x2010 relay -> server (36 bytes): 4 device id[32]
  0x2011 server -> relay (92 bytes): 4 and 20 two texts[16] (here the device
         id's first 16 bytes and "sim"), 36 relay's public address (the
         source the server saw), 52 camera's public address, 68 camera's
         private address, 84 relay's public port, 86 camera's public port,
         88 camera's private port, 90 u16 0
  0x3001 relay -> server (76 bytes): 4 device id[32], 40 camera's public
         address, 56 relay's public address, 72 camera's public port, 74
         relay's public port
  0x3002 server -> relay (76 bytes): 4 device id[32], 56 peer address,
         74 peer port (the camera's public endpoint)

Between the server and the camera simulator (camera.py --punch-server), a
channel of this simulator's own:
  0x7E01 camera -> server: 4 device id[32], 36 private address[16], 52 u16
         private port. The server takes the datagram's source as the
         camera's public endpoint.
  0x7E02 server -> camera: 4 device id[32], 36 relay's address[16], 52 u16
         port: send probes (0x1008) there now.

What the server answers comes from the control channel (see handle)."""

import socket
import struct
import threading
import time

from sim_support import fixed_text

REGISTER, ORDER = 0x7E01, 0x7E02
ID_SIZE = 32


def text_at(data, offset, size):
    return data[offset:offset + size].split(b"\0", 1)[0].decode(errors="replace")


class PunchDevice:
    def __init__(self):
        self.answer = True      # answer 0x2010
        self.reply = True       # answer every 0x3001 with 0x3002
        self.order = True       # tell the camera to probe on every 0x3001
        self.camera_public = None   # (address, port) from the camera or the test
        self.camera_private = ("", 0)
        self.relay_public = None    # (address, port) the test chose; None: as seen
        self.reply_peer = None      # (address, port) for 0x3002; None: camera public
        self.round_peers = []       # reply peer of the n-th server request round (last repeats)
        self.rounds = 0             # 0x2010 answered so far


class PunchSide:
    def __init__(self, addresses, port, log):
        self.log = log
        self.lock = threading.Lock()
        self.devices = {}
        self.received = []  # (monotonic time, type, device id, "addr:port")
        self.socks = []
        for address in addresses:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, port))
            self.socks.append(sock)

    def device(self, dev_id):
        return self.devices.setdefault(dev_id, PunchDevice())

    def start(self):
        for sock in self.socks:
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def serve(self, sock):
        while True:
            data, source = sock.recvfrom(2048)
            if len(data) < 4:
                continue
            kind = struct.unpack_from("<H", data, 0)[0]
            dev_id = text_at(data, 4, ID_SIZE)
            self.log("udp recv 0x%04X len=%d dev=%s from %s:%d" % ((kind, len(data), dev_id) +
                                                                  source))
            with self.lock:
                self.received.append((time.monotonic(), kind, dev_id, "%s:%d" % source))
                dev = self.device(dev_id)
                if kind == REGISTER and len(data) >= 54:
                    dev.camera_public = source
                    dev.camera_private = (text_at(data, 36, 16),
                                          struct.unpack_from("<H", data, 52)[0])
                    continue
                if kind == 0x2010 and dev.answer:
                    out = self.answer(dev_id, dev, source)
                elif kind == 0x3001:
                    out = self.punch(sock, dev_id, dev, source)
                else:
                    continue
            if out:
                sock.sendto(out, source)

    def answer(self, dev_id, dev, source):
        dev.rounds += 1
        relay = dev.relay_public or source
        camera = dev.camera_public or ("", 0)
        body = (fixed_text(dev_id, 16) + fixed_text("sim", 16) + fixed_text(relay[0], 16) +
                fixed_text(camera[0], 16) + fixed_text(dev.camera_private[0], 16) +
                struct.pack("<HHHH", relay[1], camera[1], dev.camera_private[1], 0))
        return struct.pack("<HH", 0x2011, len(body)) + body

    def punch(self, sock, dev_id, dev, source):
        if dev.order and dev.camera_public:
            order = (fixed_text(dev_id, ID_SIZE) + fixed_text(source[0], 16) +
                     struct.pack("<H", source[1]))
            sock.sendto(struct.pack("<HH", ORDER, len(order)) + order, dev.camera_public)
        if not dev.reply:
            return None
        peer = dev.reply_peer or dev.camera_public or ("", 0)
        if dev.round_peers:
            peer = dev.round_peers[min(dev.rounds, len(dev.round_peers)) - 1]
        body = bytearray(72)
        body[0:ID_SIZE] = fixed_text(dev_id, ID_SIZE)
        body[52:68] = fixed_text(peer[0], 16)
        struct.pack_into("<H", body, 70, peer[1])
        return struct.pack("<HH", 0x3002, 72) + bytes(body)

    def handle(self, words):
        """punch ID answer|reply|order on|off          -> ok
        punch ID camera|private|relay|peer ADDR PORT   -> ok (what the answers name)
        punch ID rounds ADDR:PORT,...                  -> ok (0x3002's peer per 0x2010 round)
        udpcount TYPEHEX [ID]                          -> number of such datagrams
        udpsources TYPEHEX                             -> addr:port of each, in order
        Anything else: None."""
        cmd = words[0] if words else ""
        with self.lock:
            if cmd == "punch" and len(words) == 4 and words[2] in ("answer", "reply", "order"):
                setattr(self.device(words[1]), words[2], words[3] == "on")
                return "ok"
            if cmd == "punch" and len(words) == 4 and words[2] == "rounds":
                self.device(words[1]).round_peers = [
                    (p.rsplit(":", 1)[0], int(p.rsplit(":", 1)[1])) for p in words[3].split(",")]
                return "ok"
            if cmd == "punch" and len(words) == 5:
                endpoint = (words[3], int(words[4]))
                field = {"camera": "camera_public", "private": "camera_private",
                         "relay": "relay_public", "peer": "reply_peer"}[words[2]]
                setattr(self.device(words[1]), field, endpoint)
                return "ok"
            if cmd in ("udpcount", "udpsources") and len(words) >= 2:
                kind = int(words[1], 16)
                found = [r for r in self.received
                         if r[1] == kind and (len(words) < 3 or r[2] == words[2])]
                if cmd == "udpcount":
                    return str(len(found))
                return " ".join(r[3] for r in found) or "none"
        return None
