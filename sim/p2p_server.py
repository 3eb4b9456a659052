#!/usr/bin/env python3
"""P2P-server simulator (ZelWire messages over TCP).

Every message is a 4-byte header, u16 command and u16 body length (both
little-endian, header not counted), then the body. Text fields are fixed-size
and NUL-padded; a device id is 32 bytes.

Client to server:  0xA005 status query (id), 0xA029 report (id),
                   0xA013 forward request (id, u32 kind: 0 TCP forwarding,
                   1 reliable-UDP forwarding), 0xA031 wake-up (id),
                   0xA020 connection query (id), 0xA026 connection query with
                   the UDP address (id), 0xA024 server report (548 bytes: id,
                   a server address text from offset 52).
Server to client:  0xA006 status (id, status byte)
                   0xA030 / 0xA034 report acknowledgement (id, u32 online)
                   0xA002 forward reply (u32 result, u32 second, id, address [36],
                          u16 port); the answer to 0xA026 adds a UDP address
                          text [32] and a u16 UDP port
                   0xA025 forward push (u32 value, id, address [36], u16 port)
                   0xA033 device function text (id, text)
                   0xB011 time (empty body)

Behaviour comes from the command line and a line-based control channel
(--control, TCP on the first address); see Control.handle. Everything
received is logged to standard error.

The server is a table of handlers per command (TCP_HANDLERS); the UDP side
(hole punching, --udp-port, 28678 by default) is punch_server.py's.
"""

import argparse
import os
import struct
import threading
import time

import punch_server
import sim_support
from sim_support import accept_loop, fixed_text, listen, receive

ID_SIZE = 32
# Body lengths of the messages a client sends.
CLIENT_BODY_LENGTHS = {0xA005: ID_SIZE, 0xA029: ID_SIZE, 0xA013: ID_SIZE + 4, 0xA031: ID_SIZE,
                       0xB010: 0, 0xA020: ID_SIZE, 0xA026: ID_SIZE, 0xA024: 548}
REPORT_SERVER_AT = 52
UDP_ADDRESS_SIZE = 32


log = sim_support.log


def message(command, body=b""):
    return struct.pack("<HH", command, len(body)) + body


def text_of(field):
    return field.split(b"\0", 1)[0].decode(errors="replace")


class Device:
    def __init__(self):
        self.status = None          # byte for 0xA006; None: status queries stay unanswered
        self.ack = None             # (online, with_flag) for reports; None: no acknowledgement
        self.forward = None         # (result, address, port) for forward requests
        self.second = 0             # second u32 of forward replies
        self.udp = None             # (address, port) added to the answer of 0xA026
        self.reported = None        # server address text of the last 0xA024


class State(sim_support.ServerState):
    """What the test configured, and what the simulator saw (malformed:
    client messages of an unknown command or a wrong length)."""

    def __init__(self, mode):
        super().__init__()
        self.mode = mode            # normal | silent | garbage | close | stall
        self.split = False          # every reply in two writes, 200 ms apart
        self.joined = False         # a status reply also carries 0xB011 and 0xA030 in one write
        self.flood = False          # send 0xB011 to every client all the time
        self.mute_left = 0          # connections still to accept muted (no replies)
        self.devices = {}
        self.received = []          # (monotonic time, command, dev id, extra word)

    def device(self, dev_id):
        return self.devices.setdefault(dev_id, Device())


class Client(threading.Thread):
    def __init__(self, server, conn, local):
        super().__init__(daemon=True)
        self.server = server
        self.state = server.state
        self.conn = conn
        self.local = local
        self.write_lock = threading.Lock()
        self.muted = False          # replies nothing; broadcasts still reach it

    def send(self, data):
        with self.state.lock:
            split = self.state.split
        try:
            with self.write_lock:
                if split and len(data) > 4:
                    cut = len(data) // 2 + 1
                    self.conn.sendall(data[:cut])
                    time.sleep(0.2)
                    data = data[cut:]
                self.conn.sendall(data)
        except OSError:
            pass

    def run(self):
        log("connection on %s:%d" % self.local)
        with self.state.lock:
            mode = self.state.mode
            if self.state.mute_left > 0:
                self.state.mute_left -= 1
                self.muted = True
        if mode == "close":
            self.conn.close()
            log("closed at once")
            return
        pending = b""
        while True:
            with self.state.lock:
                mode = self.state.mode
            if mode == "stall":
                time.sleep(0.05)
                continue
            chunk = receive(self.conn)
            if not chunk:
                break
            pending += chunk
            while len(pending) >= 4:
                command, length = struct.unpack_from("<HH", pending, 0)
                if len(pending) < 4 + length:
                    break
                body = pending[4:4 + length]
                pending = pending[4 + length:]
                self.server.dispatch(self, command, body)
        log("connection on %s:%d ended" % self.local)
        with self.state.lock:
            if self in self.state.clients:
                self.state.clients.remove(self)
        try:
            self.conn.close()
        except OSError:
            pass


class P2PServer:
    def __init__(self, state):
        self.state = state
        self.punch = None  # the UDP side, when it runs
        self.tcp_handlers = {
            0xA005: self.on_status_query,
            0xA029: self.on_report,
            0xA013: self.on_forward_request,
            0xA031: self.on_wake_up,
            0xA020: lambda client, dev_id, body: self.on_conn_query(client, dev_id, False),
            0xA026: lambda client, dev_id, body: self.on_conn_query(client, dev_id, True),
            0xA024: self.on_server_report,
        }

    def dispatch(self, client, command, body):
        dev_id = text_of(body[:ID_SIZE]) if len(body) >= ID_SIZE else ""
        word = struct.unpack_from("<I", body, ID_SIZE)[0] if len(body) >= ID_SIZE + 4 else None
        log("recv 0x%04X len=%d dev=%s%s" % (command, len(body), dev_id,
                                             "" if word is None else " word=%d" % word))
        expected = CLIENT_BODY_LENGTHS.get(command)
        with self.state.lock:
            self.state.received.append((time.monotonic(), command, dev_id, word))
            if expected != len(body):
                self.state.malformed += 1
                log("malformed: 0x%04X with a %d-byte body" % (command, len(body)))
            mode = self.state.mode
        if mode == "silent" or client.muted:
            return
        if mode == "garbage":
            client.send(os.urandom(64))
            return
        handler = self.tcp_handlers.get(command)
        if handler is None:
            log("no handler for 0x%04X" % command)
            return
        handler(client, dev_id, body)

    def on_status_query(self, client, dev_id, body):
        with self.state.lock:
            dev = self.state.device(dev_id)
            status, ack, joined = dev.status, dev.ack, self.state.joined
        if status is None:
            return
        data = message(0xA006, fixed_text(dev_id, ID_SIZE) + bytes([status & 0xFF]))
        if joined:
            online = ack[0] if ack else 1
            data += message(0xB011) + message(0xA030, fixed_text(dev_id, ID_SIZE) +
                                              struct.pack("<I", online))
        client.send(data)

    def on_report(self, client, dev_id, body):
        with self.state.lock:
            ack = self.state.device(dev_id).ack
        if ack is None:
            return
        online, with_flag = ack
        client.send(message(0xA034 if with_flag else 0xA030,
                            fixed_text(dev_id, ID_SIZE) + struct.pack("<I", online)))

    def on_forward_request(self, client, dev_id, body):
        kind = struct.unpack_from("<I", body, ID_SIZE)[0] if len(body) >= ID_SIZE + 4 else 0
        with self.state.lock:
            forward = self.state.device(dev_id).forward
        if forward is None:
            return
        result, address, port = forward
        if kind == 1:
            client.send(message(0xA025, struct.pack("<I", result) + fixed_text(dev_id, ID_SIZE) +
                                fixed_text(address, 36) + struct.pack("<H", port)))
        else:
            client.send(message(0xA002, struct.pack("<II", result, 0) +
                                fixed_text(dev_id, ID_SIZE) + fixed_text(address, 36) +
                                struct.pack("<H", port)))

    def forward_reply(self, dev_id, extra=b""):
        """The 0xA002 for the device's forward setting, None without one."""
        with self.state.lock:
            dev = self.state.device(dev_id)
            forward, second = dev.forward, dev.second
        if forward is None:
            return None
        result, address, port = forward
        return message(0xA002, struct.pack("<II", result, second) + fixed_text(dev_id, ID_SIZE) +
                       fixed_text(address, 36) + struct.pack("<H", port) + extra)

    def on_conn_query(self, client, dev_id, with_udp):
        extra = b""
        if with_udp:
            with self.state.lock:
                udp = self.state.device(dev_id).udp
            address, port = udp if udp is not None else ("", 0)
            extra = fixed_text(address, UDP_ADDRESS_SIZE) + struct.pack("<H", port)
        data = self.forward_reply(dev_id, extra)
        if data is not None:
            client.send(data)

    def on_server_report(self, client, dev_id, body):
        with self.state.lock:
            self.state.device(dev_id).reported = text_of(body[REPORT_SERVER_AT:])
        data = self.forward_reply(dev_id)
        if data is not None:
            client.send(data)

    def on_wake_up(self, client, dev_id, body):
        pass  # logged and counted by dispatch

    def broadcast(self, data):
        with self.state.lock:
            clients = list(self.state.clients)
        for client in clients:
            client.send(data)


class Control(sim_support.ServerControl):
    """One command per line, one answer line each:
    status ID BYTE | status ID none          -> ok   (answers to 0xA005)
    ack ID ONLINE [flag] | ack ID none       -> ok   (0xA030, or 0xA034 with flag)
    forward ID RESULT ADDRESS PORT | forward ID none -> ok (0xA002 / 0xA025; also
                                                      the answer to 0xA020, 0xA026, 0xA024)
    second ID WORD                           -> ok   (second u32 of the device's 0xA002)
    udp ID ADDRESS PORT                      -> ok   (UDP address in the answer to 0xA026)
    push ID VALUE ADDRESS PORT               -> ok   (0xA025 to every client now)
    reported ID                              -> the server text of the last 0xA024, or -
    funinfo ID TEXT...                       -> ok   (0xA033 to every client now)
    raw HEX                                  -> ok   (bytes to every client now)
    mode normal|silent|garbage|close|stall   -> ok
    split on|off / joined on|off / flood on|off -> ok
    mute N                                   -> ok   (the next N connections accepted
                                                      get no replies, as if stuck;
                                                      broadcasts still reach them)
    count CMDHEX [ID]                        -> number of such messages received
    times CMDHEX [ID]                        -> count, then their times (monotonic seconds)
    words CMDHEX [ID]                        -> the u32 after the id of each such message
    malformed                                -> number of client messages of an unknown
                                                command or a wrong body length
    connections                              -> count, then addr:port of each accepted connection
    conntimes                                -> count, then the time of each accepted connection
    now                                      -> monotonic time
    """

    def __init__(self, server, listener):
        super().__init__(listener, log, server.state)
        self.server = server

    def matching(self, words):
        command = int(words[1], 16)
        return [r for r in self.state.received
                if r[1] == command and (len(words) < 3 or r[2] == words[2])]

    def handle(self, words):
        st = self.state
        cmd = words[0] if words else ""
        if self.server.punch is not None:
            reply = self.server.punch.handle(words)
            if reply is not None:
                return reply
        if cmd == "funinfo" and len(words) >= 3:
            text = " ".join(words[2:]).encode()
            self.server.broadcast(message(0xA033, fixed_text(words[1], ID_SIZE) + text))
            return "ok"
        if cmd == "push" and len(words) == 5:
            self.server.broadcast(message(0xA025, struct.pack("<I", int(words[2])) +
                                          fixed_text(words[1], ID_SIZE) +
                                          fixed_text(words[3], 36) +
                                          struct.pack("<H", int(words[4]))))
            return "ok"
        if cmd == "raw" and len(words) == 2:
            self.server.broadcast(bytes.fromhex(words[1]))
            return "ok"
        with st.lock:
            if cmd == "status" and len(words) == 3:
                st.device(words[1]).status = None if words[2] == "none" else int(words[2]) & 0xFF
                return "ok"
            if cmd == "ack" and len(words) >= 3:
                st.device(words[1]).ack = (None if words[2] == "none" else
                                           (int(words[2]), len(words) > 3 and words[3] == "flag"))
                return "ok"
            if cmd == "forward" and len(words) >= 3:
                st.device(words[1]).forward = (None if words[2] == "none" else
                                               (int(words[2]), words[3], int(words[4])))
                return "ok"
            if cmd == "second" and len(words) == 3:
                st.device(words[1]).second = int(words[2])
                return "ok"
            if cmd == "udp" and len(words) == 4:
                st.device(words[1]).udp = (words[2], int(words[3]))
                return "ok"
            if cmd == "reported" and len(words) == 2:
                reported = st.device(words[1]).reported
                return "-" if reported is None else reported
            if cmd == "mode" and len(words) == 2:
                st.mode = words[1]
                return "ok"
            if cmd == "mute" and len(words) == 2:
                st.mute_left = int(words[1])
                return "ok"
            if cmd in ("split", "joined", "flood") and len(words) == 2:
                setattr(st, cmd, words[1] == "on")
                return "ok"
            if cmd == "count" and len(words) >= 2:
                return str(len(self.matching(words)))
            if cmd == "times" and len(words) >= 2:
                found = self.matching(words)
                return " ".join([str(len(found))] + ["%.3f" % r[0] for r in found])
            if cmd == "words" and len(words) >= 2:
                return " ".join(str(r[3]) for r in self.matching(words))
        return None



def flood_loop(server):
    """While flood is on, every client gets time messages all the time. They go
    through the client's own writer, so they are whole and never interleave
    with replies."""
    data = message(0xB011) * 64
    while True:
        with server.state.lock:
            clients = list(server.state.clients) if server.state.flood else []
        for client in clients:
            client.send(data)
        time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", action="append", required=True,
                        help="loopback address to serve on (repeatable; 127.0.0.2 and up)")
    parser.add_argument("--port", type=int, required=True, help="TCP port of the server")
    parser.add_argument("--control", type=int, required=True,
                        help="TCP port of the control channel on the first address")
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "silent", "garbage", "close", "stall"])
    parser.add_argument("--udp-port", type=int,
                        default=int(os.environ.get("BREVALT_ZEL_UDP_PORT") or 28678),
                        help="UDP port of the hole-punching side; 0: none")
    args = parser.parse_args()

    server = P2PServer(State(args.mode))
    if args.udp_port:
        server.punch = punch_server.PunchSide(args.address, args.udp_port, log)
        server.punch.start()
    for address in args.address:
        make_client = lambda conn, local: Client(server, conn, local)
        threading.Thread(target=accept_loop,
                         args=(server.state, listen(address, args.port), make_client),
                         daemon=True).start()
    threading.Thread(target=flood_loop, args=(server,), daemon=True).start()
    control = listen(args.address[0], args.control)
    log("serving on %s port %d, control %d" % (",".join(args.address), args.port, args.control))
    Control(server, control).run()


if __name__ == "__main__":
    main()
