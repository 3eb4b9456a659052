"""A UDT version 4 listener that serves many sessions on one UDP socket, for
the camera simulator. Each accepted session is a udt_peer.Peer sharing the
socket; one thread receives and runs every session's timers. Other threads
send with Session.send_message and read with Session.recv_message.

Standard library only; the wire handling is udt_peer's."""

import os
import select
import socket
import threading
import time
import types
from collections import deque

import udt_peer
from udt_peer import T_HANDSHAKE, T_KEEPALIVE, T_SHUTDOWN, control, handshake_body, ip_word, \
    parse_handshake


class Session(udt_peer.Peer):
    def __init__(self, server, addr, peer_id, isn, mss):
        # The state of Peer without a socket of its own.
        self.args = types.SimpleNamespace(send_sizes=[], echo=False, shutdown_after=0,
                                          keepalive=1.0, silence=server.silence, connect="",
                                          mss=mss)
        self.server = server
        self.sock = server.sock
        self.my_id = int.from_bytes(os.urandom(4), "big") & 0x7FFFFFFF or 1
        self.start = time.monotonic()
        self.peer, self.peer_id = addr, peer_id
        self.connected = False
        self.mss = mss
        self.msgno = 0
        self.unacked, self.send_order = {}, []
        self.last_ack_progress = time.monotonic()
        self.buffer, self.partial = {}, []
        self.messages = 0
        self.ack_no, self.ack_seqs, self.ack2_to = 0, {}, None
        self.next_ack = self.next_nak = 0.0
        self.last_send = self.last_recv = time.monotonic()
        self.max_payload = self.retransmits = 0
        self.closed = False
        self.inbox = deque()
        self.begin(isn)

    def deliver(self, message):
        self.messages += 1
        self.inbox.append(message)
        self.server.cond.notify_all()

    def on_control(self, kind, info, body, addr):
        if kind == T_SHUTDOWN:
            self.closed = True
            self.server.cond.notify_all()
            return
        super().on_control(kind, info, body, addr)

    def tick(self, now):
        if now >= self.next_ack:
            self.send_ack()
            self.next_ack = now + 0.05
        if now >= self.next_nak:
            self.periodic_nak()
            self.next_nak = now + 0.2
        if self.unacked and not self.send_order and now - self.last_ack_progress > 0.5:
            oldest = min(self.unacked, key=lambda s: udt_peer.seq_diff(self.last_ack, s))
            self.transmit(oldest)
            self.retransmits += 1
            self.last_ack_progress = now
        self.pump()
        if now - self.last_send > 1.0:
            self.send(control(T_KEEPALIVE, 0, self.peer_id, b"\0" * 4))
        if now - self.last_recv > self.args.silence:
            self.closed = True
            self.server.cond.notify_all()

    # ---- used by other threads ----
    def send_message(self, data, backlog=512):
        """Queues one message; waits while more than backlog packets are
        unsent or unacknowledged. False once the session is closed."""
        with self.server.cond:
            while not self.closed and len(self.unacked) > backlog:
                self.server.cond.wait(0.05)
            if self.closed:
                return False
            self.queue_message(data)
            self.pump()
            return True

    def recv_message(self, timeout):
        """The next whole message, b"" on time-out, None once closed."""
        end = time.monotonic() + timeout
        with self.server.cond:
            while not self.inbox and not self.closed:
                left = end - time.monotonic()
                if left <= 0:
                    return b""
                self.server.cond.wait(left)
            if self.inbox:
                return self.inbox.popleft()
            return None

    def shutdown(self):
        with self.server.cond:
            if not self.closed:
                for _ in range(3):
                    self.send(control(T_SHUTDOWN, 0, self.peer_id, b"\0" * 4))
            self.closed = True
            self.server.cond.notify_all()

    def go_silent(self):
        """Stops answering without a shutdown, as a camera that vanished."""
        with self.server.cond:
            self.closed = True
            self.server.cond.notify_all()


class Server(threading.Thread):
    def __init__(self, address, port, on_session, silence=30.0, mss=1500):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.on_session = on_session
        self.silence = silence
        self.mss = mss
        self.secret = os.urandom(16)
        self.cond = threading.Condition()
        self.sessions = {}  # my_id -> Session
        self.accepting = True
        # on_other(data, addr) -> True: a datagram of another protocol on the
        # same socket (hole punching), taken before the sessions see it.
        self.on_other = None

    def cookie_for(self, addr):
        text = ("%s:%d" % addr).encode()
        return int.from_bytes(udt_peer.hashlib.sha256(self.secret + text).digest()[:4],
                              "big") or 1

    def handshake(self, addr, body):
        hs = parse_handshake(body)
        if hs is None or hs["version"] != 4 or not self.accepting:
            return
        if hs["reqtype"] == 1 and hs["cookie"] == 0:
            out = handshake_body(4, hs["type"], hs["isn"], hs["mss"], hs["window"], 1, hs["id"],
                                 self.cookie_for(addr), hs["ip"])
            self.sock.sendto(control(T_HANDSHAKE, 0, hs["id"], out), addr)
            return
        if hs["reqtype"] != -1 or hs["cookie"] != self.cookie_for(addr):
            return
        session = next((s for s in self.sessions.values()
                        if s.peer == addr and s.peer_id == hs["id"] and not s.closed), None)
        fresh = session is None
        if fresh:
            session = Session(self, addr, hs["id"], hs["isn"], min(self.mss, hs["mss"]))
            self.sessions[session.my_id] = session
        out = handshake_body(4, hs["type"], hs["isn"], session.mss, 1000, -1, session.my_id,
                             hs["cookie"], ip_word(addr[0]))
        self.sock.sendto(control(T_HANDSHAKE, 0, hs["id"], out), addr)
        if fresh:
            threading.Thread(target=self.on_session, args=(session,), daemon=True).start()

    def on_datagram(self, data, addr):
        if self.on_other is not None and self.on_other(data, addr):
            return
        def receiver(dest, addr):
            session = self.sessions.get(dest)
            if session is None or session.closed or addr != session.peer:
                return None
            return session

        udt_peer.route(data, addr, self.handshake, receiver)

    def run(self):
        while True:
            select.select([self.sock], [], [], 0.005)
            with self.cond:
                while True:
                    try:
                        data, addr = self.sock.recvfrom(65536)
                    except (BlockingIOError, ConnectionRefusedError):
                        break
                    self.on_datagram(data, addr)
                now = time.monotonic()
                for key, session in list(self.sessions.items()):
                    if session.closed:
                        del self.sessions[key]
                    else:
                        session.tick(now)
                self.cond.notify_all()
