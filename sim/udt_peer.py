#!/usr/bin/env python3
"""A small UDT version 4 peer for testing the relay's reliable UDP transport.

Written from the wire description alone (standard library only): a 16-byte
header of four big-endian 32-bit words, data packets with 31-bit sequence
numbers, control packets (handshake, keep-alive, ACK, NAK, shutdown, ACK2) and
the two-step handshake with a cookie.

Roles:
  listen (default)  binds 127.0.0.1, prints {"event": "listening", "port": N},
                    answers one connection with a cookie handshake
  --connect H:P     opens the connection itself (first request, cookie, second
                    request); --isn, --mss, --window, --version and --hs-id put
                    any value, in range or not, into its requests, and it gives
                    up after --connect-timeout seconds

Once connected it delivers whole messages (printing one JSON line each with
length, SHA-256 and whether message k is pattern k below), optionally echoes them back (--echo), sends its own
messages (--send-sizes 1,1342,...; byte j of message k is
(j * 31 + k * 7 + (j >> 8)) & 0xFF), acknowledges, reports losses, resends,
sends keep-alives while quiet, and ends on a shutdown (exit 0), after
--shutdown-after messages (it sends the shutdown), or after --silence seconds
without a packet (exit 3).
"""

import argparse
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time

SEQ_SPAN = 1 << 31
MSG_SPAN = 1 << 29

T_HANDSHAKE, T_KEEPALIVE, T_ACK, T_NAK, T_SHUTDOWN, T_ACK2 = 0, 1, 2, 3, 5, 6


def seq_add(a, n):
    return (a + n) % SEQ_SPAN


def seq_diff(a, b):
    """Signed distance from a to b across the wrap."""
    d = (b - a) % SEQ_SPAN
    return d - SEQ_SPAN if d >= SEQ_SPAN // 2 else d


def emit(**fields):
    print(json.dumps(fields), flush=True)


def pattern(k, n):
    return bytes(((j * 31 + k * 7 + (j >> 8)) & 0xFF) for j in range(n))


def control(kind, info, dest, body=b""):
    return struct.pack(">IIII", 0x80000000 | (kind << 16), info, 0, dest) + body


def ip_word(text):
    # The address's first byte travels in the lowest byte of the word.
    b = socket.inet_aton(text)
    return b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)


def handshake_body(version, stype, isn, mss, window, reqtype, sockid, cookie, ip):
    return struct.pack(">IIIIIiII I III", version, stype, isn, mss, window, reqtype,
                       sockid, cookie, ip, 0, 0, 0)


def route(data, addr, on_handshake, receiver_for):
    """Routes one datagram: a handshake addressed to socket id 0 goes to on_handshake(addr, body)
    (dropped when it is None); any other packet goes to the session receiver_for(dest, addr) returns,
    which is stamped with the arrival time. Runts and packets no session owns are dropped."""
    if len(data) < 16:
        return
    w0, w1, _, dest = struct.unpack(">IIII", data[:16])
    is_control = bool(w0 & 0x80000000)
    kind = (w0 >> 16) & 0x7FFF
    if is_control and kind == T_HANDSHAKE and dest == 0:
        if on_handshake is not None:
            on_handshake(addr, data[16:])
        return
    session = receiver_for(dest, addr)
    if session is None:
        return
    session.last_recv = time.monotonic()
    if is_control:
        session.on_control(kind, w1, data[16:], addr)
    elif len(data) > 16:
        session.on_data(w0, w1, data[16:])


def parse_handshake(body):
    if len(body) < 48:
        return None
    v = struct.unpack(">IIIIIiIII", body[:36])
    return dict(version=v[0], type=v[1], isn=v[2], mss=v[3], window=v[4],
                reqtype=v[5], id=v[6], cookie=v[7], ip=v[8])


class Peer:
    def __init__(self, args):
        self.args = args
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", args.port))
        self.sock.setblocking(False)
        self.my_id = int.from_bytes(os.urandom(4), "big") & 0x7FFFFFFF or 1
        self.secret = os.urandom(16)
        self.start = time.monotonic()
        self.peer = None
        self.peer_id = 0
        self.connected = False
        self.mss = args.mss
        self.isn = 0
        # sending
        self.next_seq = 0
        self.msgno = 0
        self.unacked = {}        # seq -> datagram
        self.send_order = []     # seqs not yet sent for the first time
        self.last_ack = 0
        self.last_ack_progress = time.monotonic()
        # receiving
        self.mark = 0            # highest number received in order
        self.buffer = {}         # seq -> (first, last, payload)
        self.partial = []
        self.messages = 0
        self.ack_no = 0
        self.ack_seqs = {}       # ACK number -> ACK sequence, until its ACK2 arrives
        self.ack2_to = None      # ACK sequence the sender has confirmed with an ACK2
        self.next_ack = 0.0
        self.next_nak = 0.0
        self.last_send = time.monotonic()
        self.last_recv = time.monotonic()
        self.max_payload = 0
        self.retransmits = 0

    # ---- plumbing ----
    def now_us(self):
        return int((time.monotonic() - self.start) * 1e6) & 0xFFFFFFFF

    def send(self, data, to=None):
        try:
            self.sock.sendto(data, to or self.peer)
        except BlockingIOError:
            pass
        self.last_send = time.monotonic()

    def cookie_for(self, addr):
        text = "%s:%d" % addr
        return int.from_bytes(hashlib.sha256(self.secret + text.encode()).digest()[:4], "big") or 1

    # ---- handshake ----
    def listen_handshake(self, data, addr, body):
        hs = parse_handshake(body)
        if hs is None or hs["version"] != 4:
            return
        if hs["reqtype"] == 1 and hs["cookie"] == 0:
            emit(event="request", isn=hs["isn"], mss=hs["mss"], window=hs["window"],
                 id=hs["id"], ip=hs["ip"], type=hs["type"])
            cookie = self.cookie_for(addr)
            out = handshake_body(4, hs["type"], hs["isn"], hs["mss"], hs["window"], 1,
                                 hs["id"], cookie, hs["ip"])
            self.send(control(T_HANDSHAKE, 0, hs["id"], out), addr)
        elif hs["reqtype"] == -1 and hs["cookie"] == self.cookie_for(addr):
            if not self.connected:
                self.peer, self.peer_id = addr, hs["id"]
                self.mss = min(self.mss, hs["mss"])
                self.begin(hs["isn"])
                emit(event="connected", isn=hs["isn"], mss=self.mss, peer_id=self.peer_id,
                     my_id=self.my_id, cookie=hs["cookie"])
            if addr == self.peer and hs["id"] == self.peer_id:
                out = handshake_body(4, hs["type"], hs["isn"], self.mss, 1000, -1,
                                     self.my_id, hs["cookie"], ip_word(addr[0]))
                self.send(control(T_HANDSHAKE, 0, self.peer_id, out), addr)

    def connect(self, host, port):
        self.peer = (host, port)
        a = self.args
        isn = a.isn if a.isn is not None else int.from_bytes(os.urandom(4), "big") & 0x7FFFFFFF or 1
        if a.hs_id is not None:
            self.my_id = a.hs_id
        cookie, reqtype = 0, 1
        deadline = time.monotonic() + a.connect_timeout
        next_try = 0.0
        while time.monotonic() < deadline:
            if time.monotonic() >= next_try:
                body = handshake_body(a.version, 1, isn, self.mss, a.window, reqtype, self.my_id,
                                      cookie, ip_word(host))
                self.send(control(T_HANDSHAKE, 0, 0, body))
                next_try = time.monotonic() + 0.25
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if not r:
                continue
            data, addr = self.sock.recvfrom(65536)
            if addr != self.peer or len(data) < 64:
                continue
            w0, _, _, dest = struct.unpack(">IIII", data[:16])
            if not (w0 & 0x80000000) or (w0 >> 16) & 0x7FFF != T_HANDSHAKE or dest != self.my_id:
                continue
            hs = parse_handshake(data[16:])
            if hs["reqtype"] == 1 and hs["isn"] == isn:
                if reqtype == 1:
                    emit(event="cookie", isn=hs["isn"], mss=hs["mss"], window=hs["window"])
                cookie, reqtype = hs["cookie"], -1
                next_try = 0.0
            elif hs["reqtype"] == -1 and hs["isn"] == isn:
                self.peer_id = hs["id"]
                self.mss = min(self.mss, hs["mss"])
                self.begin(isn)
                emit(event="connected", isn=isn, mss=self.mss, peer_id=self.peer_id,
                     my_id=self.my_id, cookie=cookie, window=hs["window"])
                return True
        emit(event="connect_failed")
        return False

    def begin(self, isn):
        self.connected = True
        self.isn = isn
        self.next_seq = isn
        self.last_ack = isn
        self.mark = seq_add(isn, -1)
        self.last_recv = time.monotonic()
        for k, n in enumerate(self.args.send_sizes):
            self.queue_message(pattern(k, n))

    # ---- sending data ----
    def queue_message(self, data):
        payload = self.mss - 44
        self.msgno = self.msgno % (MSG_SPAN - 2) + 1
        chunks = [data[i:i + payload] for i in range(0, len(data), payload)] or [b""]
        for i, chunk in enumerate(chunks):
            w1 = self.msgno
            if i == 0:
                w1 |= 0x80000000
            if i == len(chunks) - 1:
                w1 |= 0x40000000
            seq = self.next_seq
            self.next_seq = seq_add(seq, 1)
            self.unacked[seq] = (w1, chunk)
            self.send_order.append(seq)

    def transmit(self, seq):
        w1, chunk = self.unacked[seq]
        self.send(struct.pack(">IIII", seq, w1, self.now_us(), self.peer_id) + chunk)

    def pump(self):
        window = 256
        while self.send_order and seq_diff(self.last_ack, self.send_order[0]) < window:
            self.transmit(self.send_order.pop(0))

    # ---- receiving ----
    def on_data(self, w0, w1, payload):
        seq = w0 & 0x7FFFFFFF
        self.max_payload = max(self.max_payload, len(payload))
        d = seq_diff(self.mark, seq)
        if d <= 0 or d > 1000 or seq in self.buffer:
            return
        self.buffer[seq] = (bool(w1 & 0x80000000), bool(w1 & 0x40000000), payload)
        if d > 1:
            # report the gap right behind this packet when it is new
            prev = seq_add(seq, -1)
            if prev not in self.buffer:
                first = prev
                while seq_diff(self.mark, first) > 1 and seq_add(first, -1) not in self.buffer:
                    first = seq_add(first, -1)
                self.send_nak([(first, prev)])
        while seq_add(self.mark, 1) in self.buffer:
            self.mark = seq_add(self.mark, 1)
            first, last, chunk = self.buffer.pop(self.mark)
            if first:
                self.partial = []
            self.partial.append(chunk)
            if last:
                self.deliver(b"".join(self.partial))
                self.partial = []

    def deliver(self, message):
        self.messages += 1
        emit(event="message", len=len(message), sha256=hashlib.sha256(message).hexdigest(),
             pattern=message == pattern(self.messages - 1, len(message)))
        if self.args.echo:
            self.queue_message(message)
        if self.args.shutdown_after and self.messages >= self.args.shutdown_after:
            self.finish_unacked(2.0)
            for _ in range(3):
                self.send(control(T_SHUTDOWN, 0, self.peer_id, b"\0" * 4))
            emit(event="sent_shutdown", messages=self.messages)
            sys.exit(0)

    def finish_unacked(self, seconds):
        end = time.monotonic() + seconds
        while (self.unacked or self.send_order) and time.monotonic() < end:
            self.step(0.02)

    def send_nak(self, ranges):
        body = b""
        for first, last in ranges:
            if first == last:
                body += struct.pack(">I", first)
            else:
                body += struct.pack(">II", first | 0x80000000, last)
        self.send(control(T_NAK, 0, self.peer_id, body))

    def send_ack(self):
        # An ACK may be lost: it is repeated every period until an ACK2 confirms it.
        ack_seq = seq_add(self.mark, 1)
        if self.ack2_to == ack_seq:
            return
        self.ack_no += 1
        body = struct.pack(">IIIIII", ack_seq, 1000, 500, 1000 - len(self.buffer), 1000, 10000)
        self.send(control(T_ACK, self.ack_no, self.peer_id, body))
        self.ack_seqs[self.ack_no] = ack_seq
        if len(self.ack_seqs) > 1024:
            del self.ack_seqs[min(self.ack_seqs)]

    def periodic_nak(self):
        if not self.buffer:
            return
        top = max(self.buffer, key=lambda s: seq_diff(self.mark, s))
        ranges, start = [], None
        seq = seq_add(self.mark, 1)
        while seq_diff(seq, top) > 0:
            if seq not in self.buffer:
                start = seq if start is None else start
            elif start is not None:
                ranges.append((start, seq_add(seq, -1)))
                start = None
            seq = seq_add(seq, 1)
        if start is not None:
            ranges.append((start, seq_add(top, -1)))
        if ranges:
            self.send_nak(ranges[:100])

    # ---- control ----
    def on_control(self, kind, info, body, addr):
        if kind == T_ACK and len(body) >= 4:
            ack_seq = struct.unpack(">I", body[:4])[0] & 0x7FFFFFFF
            if seq_diff(self.last_ack, ack_seq) > 0:
                for s in [s for s in self.unacked if seq_diff(s, ack_seq) > 0]:
                    del self.unacked[s]
                self.last_ack = ack_seq
                self.last_ack_progress = time.monotonic()
            if len(body) >= 16:
                self.send(control(T_ACK2, info, self.peer_id, b"\0" * 4))
        elif kind == T_NAK:
            words = [struct.unpack(">I", body[i:i + 4])[0] for i in range(0, len(body) - 3, 4)]
            i = 0
            while i < len(words):
                w = words[i]
                if w & 0x80000000 and i + 1 < len(words):
                    first, last = w & 0x7FFFFFFF, words[i + 1]
                    i += 2
                else:
                    first = last = w & 0x7FFFFFFF
                    i += 1
                seq = first
                while True:
                    if seq in self.unacked and seq not in self.send_order:
                        self.transmit(seq)
                        self.retransmits += 1
                    if seq == last or seq_diff(seq, last) <= 0:
                        break
                    seq = seq_add(seq, 1)
        elif kind == T_ACK2:
            if info in self.ack_seqs:
                self.ack2_to = self.ack_seqs[info]
                for n in [n for n in self.ack_seqs if n <= info]:
                    del self.ack_seqs[n]
        elif kind == T_SHUTDOWN:
            emit(event="shutdown", messages=self.messages, max_payload=self.max_payload,
                 retransmits=self.retransmits)
            sys.exit(0)
        elif kind == T_HANDSHAKE and not self.args.connect:
            self.listen_handshake(None, addr, body)

    # ---- loop ----
    def step(self, wait):
        r, _, _ = select.select([self.sock], [], [], wait)
        if r:
            while True:
                try:
                    data, addr = self.sock.recvfrom(65536)
                except BlockingIOError:
                    break
                self.on_datagram(data, addr)
        now = time.monotonic()
        if not self.connected:
            return
        if now >= self.next_ack:
            self.send_ack()
            self.next_ack = now + 0.05
        if now >= self.next_nak:
            self.periodic_nak()
            self.next_nak = now + 0.2
        if self.unacked and not self.send_order and now - self.last_ack_progress > 0.5:
            oldest = min(self.unacked, key=lambda s: seq_diff(self.last_ack, s))
            self.transmit(oldest)
            self.retransmits += 1
            self.last_ack_progress = now
        self.pump()
        if self.args.keepalive > 0 and now - self.last_send > self.args.keepalive:
            self.send(control(T_KEEPALIVE, 0, self.peer_id, b"\0" * 4))
        if now - self.last_recv > self.args.silence:
            emit(event="timeout", messages=self.messages)
            sys.exit(3)

    def on_datagram(self, data, addr):
        def listen(addr, body):
            self.listen_handshake(data, addr, body)

        def receiver(dest, addr):
            if not self.connected or addr != self.peer or dest != self.my_id:
                return None
            return self

        route(data, addr, None if self.args.connect else listen, receiver)

    def run(self):
        if self.args.connect:
            host, port = self.args.connect.rsplit(":", 1)
            if not self.connect(host, int(port)):
                return 2
        else:
            emit(event="listening", port=self.sock.getsockname()[1], id=self.my_id)
        while True:
            self.step(0.01)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--connect", default="")
    ap.add_argument("--mss", type=int, default=1500)
    ap.add_argument("--isn", type=int, default=None, help="initial sequence number to request")
    ap.add_argument("--window", type=int, default=1000, help="flow window to request")
    ap.add_argument("--version", type=int, default=4, help="version to request")
    ap.add_argument("--hs-id", type=int, default=None, help="socket id to request with")
    ap.add_argument("--connect-timeout", type=float, default=10.0)
    ap.add_argument("--echo", action="store_true")
    ap.add_argument("--send-sizes", default="",
                    type=lambda s: [int(x) for x in s.split(",") if x])
    ap.add_argument("--keepalive", type=float, default=1.0,
                    help="seconds of quiet before a keep-alive; 0 never")
    ap.add_argument("--silence", type=float, default=30.0)
    ap.add_argument("--shutdown-after", type=int, default=0)
    return Peer(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main() or 0)
