#!/usr/bin/env python3
"""Location-server simulator.

Listens on TCP on every given loopback address and on the ports
port_base .. port_base + port_count - 1. Each client query is a 44-byte
record: u32 length 44 (little-endian, in the clear), then 40 bytes
enciphered with RC4 under the location-server key (the key stream restarted
for every record): u32 8, u16 34, u16 1, a 32-byte NUL-padded device id.

The answer is a 152-byte record: u32 length 152 in the clear, then 148
enciphered bytes: u16 type 9, u16 subtype 0 and the 144-byte location record
(P2P-server address [32], port u16, push address [34], push port u16,
station address [32], station port u16, 8 spare bytes, device id [32]).

Behaviour is set on the command line and changed at run time through a
line-based control channel on TCP (--control, on the first address). Every
command answers one line; see ControlChannel.handle for the list.
Everything received is logged to standard error.
"""

import argparse
import os
import struct
import threading
import time

import sim_support
from sim_support import accept_loop, fixed_text, listen, rc4, receive

LBS_KEY = b"pmvrqsk-3b9d0e5a7c2f14"
QUERY_SIZE = 44
ANSWER_SIZE = 152


log = sim_support.log


def location_record(dev_id, entry):
    """The 144-byte location record for dev_id; entry may be None (unknown)."""
    if entry is None:
        entry = {"zel": "", "zelport": 0, "push": "", "pushport": 0, "st": "", "stport": 0}
    rec = (fixed_text(entry["zel"], 32) + struct.pack("<H", entry["zelport"]) +
           fixed_text(entry["push"], 34) + struct.pack("<H", entry["pushport"]) +
           fixed_text(entry["st"], 32) + struct.pack("<H", entry["stport"]) +
           b"\0" * 8 + fixed_text(dev_id, 32))
    assert len(rec) == 144
    return rec


def answer_record(rtype, subtype, payload, length):
    """A record of the given total length: u32 length, enciphered body."""
    body = struct.pack("<HH", rtype, subtype) + payload
    body = (body + b"\0" * length)[:length - 4]
    return struct.pack("<I", length) + rc4(LBS_KEY, body)


class State(sim_support.ServerState):
    """What the test configured, and what the simulator saw (malformed:
    queries of a wrong length or with unexpected words)."""

    def __init__(self, mode):
        super().__init__()
        self.mode = mode          # answer | silent | garbage | badlen
        self.split = False        # answer in two writes, 200 ms apart
        self.prefix = False       # a 168-byte record of another type before the answer
        self.double = False       # the answer twice in one write
        self.close_after = False  # close the connection after each answer
        self.flood = False        # keep sending answers without being asked
        self.hangup = False       # close every connection right after accepting it
        self.devices = {}         # dev id -> entry dict
        self.queries = []         # (monotonic time, dev id, local address, local port)


class ClientHandler(threading.Thread):
    def __init__(self, state, conn, local):
        super().__init__(daemon=True)
        self.state = state
        self.conn = conn
        self.local = local
        self.write_lock = threading.Lock()

    def send(self, data):
        try:
            with self.write_lock:
                self.conn.sendall(data)
            return True
        except OSError:
            return False

    def answer(self, dev_id):
        st = self.state
        with st.lock:
            mode, entry = st.mode, st.devices.get(dev_id)
            split, prefix, double, close_after = st.split, st.prefix, st.double, st.close_after
        if mode == "silent":
            return True
        if mode == "garbage":
            return self.send(os.urandom(97))
        if mode == "badlen":
            return self.send(struct.pack("<I", 100) + os.urandom(96))
        data = answer_record(9, 0, location_record(dev_id, entry), ANSWER_SIZE)
        if double:
            data = data + data
        if prefix:
            data = answer_record(7, 1, b"\x55" * 160, 168) + data
        if split:
            cut = len(data) // 2 + 3
            try:
                with self.write_lock:
                    self.conn.sendall(data[:cut])
                    time.sleep(0.2)
                    self.conn.sendall(data[cut:])
            except OSError:
                return False
        elif not self.send(data):
            return False
        return not close_after

    def run(self):
        log("connection on %s:%d" % self.local)
        with self.state.lock:
            hangup = self.state.hangup
        if hangup:
            log("hanging up at once")
            self.conn.close()
            return
        pending = b""
        while True:
            chunk = receive(self.conn)
            if not chunk:
                break
            pending += chunk
            keep = True
            while len(pending) >= 4:
                (length,) = struct.unpack_from("<I", pending, 0)
                if length != QUERY_SIZE:
                    log("bad query length %d, dropping %d bytes" % (length, len(pending)))
                    with self.state.lock:
                        self.state.malformed += 1
                    pending = b""
                    break
                if len(pending) < QUERY_SIZE:
                    break
                body = rc4(LBS_KEY, pending[4:QUERY_SIZE])
                pending = pending[QUERY_SIZE:]
                word, size, kind = struct.unpack_from("<IHH", body, 0)
                dev_id = body[8:40].split(b"\0", 1)[0].decode(errors="replace")
                log("query dev=%s words=%d,%d,%d on %s:%d" % ((dev_id, word, size, kind) + self.local))
                with self.state.lock:
                    self.state.queries.append((time.monotonic(), dev_id) + self.local)
                if word != 8 or size != 34 or kind != 1:
                    log("unexpected query words")
                    with self.state.lock:
                        self.state.malformed += 1
                keep = self.answer(dev_id)
                if not keep:
                    break
            if not keep:
                break
        log("connection on %s:%d ended" % self.local)
        try:
            self.conn.close()
        except OSError:
            pass


class Control(sim_support.ServerControl):
    """One command per line, one answer line each:
    device ID ZELADDR ZELPORT [PUSHADDR PUSHPORT STADDR STPORT]  -> ok
    forget ID                    -> ok
    mode answer|silent|garbage|badlen -> ok
    split on|off / prefix on|off / double on|off / close on|off / flood on|off
    hangup on|off -> ok
    queries [ID]                 -> count, then the times (seconds, monotonic)
    where ID                     -> the local addresses of ID's queries, in order
    connections                  -> count, then addr:port of each accepted connection
    conntimes                    -> count, then the time of each accepted connection
    now                          -> the simulator's monotonic time
    malformed                    -> number of queries of a wrong length or with unexpected words
    """

    def __init__(self, state, listener):
        super().__init__(listener, log, state)

    def handle(self, words):
        st = self.state
        cmd = words[0] if words else ""
        with st.lock:
            if cmd == "device" and len(words) >= 4:
                entry = {"zel": words[2], "zelport": int(words[3]), "push": "", "pushport": 0,
                         "st": "", "stport": 0}
                if len(words) >= 8:
                    entry.update(push=words[4], pushport=int(words[5]), st=words[6],
                                 stport=int(words[7]))
                st.devices[words[1]] = entry
                return "ok"
            if cmd == "forget" and len(words) == 2:
                st.devices.pop(words[1], None)
                return "ok"
            if cmd == "mode" and len(words) == 2:
                st.mode = words[1]
                return "ok"
            if cmd in ("split", "prefix", "double", "close", "flood", "hangup") and len(words) == 2:
                setattr(st, "close_after" if cmd == "close" else cmd, words[1] == "on")
                return "ok"
            if cmd == "queries":
                times = ["%.3f" % q[0] for q in st.queries if len(words) < 2 or q[1] == words[1]]
                return " ".join([str(len(times))] + times)
            if cmd == "where" and len(words) == 2:
                return " ".join(q[2] for q in st.queries if q[1] == words[1])
        return None



def flood_loop(state):
    """While flood is on, every connected client gets an answer every millisecond,
    whole and never inside another answer (through the client's own writer)."""
    data = answer_record(9, 0, location_record("flood", None), ANSWER_SIZE)
    while True:
        with state.lock:
            clients = list(state.clients) if state.flood else []
        for handler in clients:
            if not handler.send(data):
                with state.lock:
                    if handler in state.clients:
                        state.clients.remove(handler)
        time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", action="append", required=True,
                        help="loopback address to serve on (repeatable; 127.0.0.2 and up)")
    parser.add_argument("--port-base", type=int, default=48500)
    parser.add_argument("--port-count", type=int, default=4)
    parser.add_argument("--control", type=int, required=True,
                        help="TCP port of the control channel on the first address")
    parser.add_argument("--mode", default="answer", choices=["answer", "silent", "garbage", "badlen"])
    parser.add_argument("--device", action="append", default=[],
                        help="ID=ZELADDR:ZELPORT, a configured answer (repeatable)")
    args = parser.parse_args()

    state = State(args.mode)
    for item in args.device:
        dev_id, _, where = item.partition("=")
        addr, _, port = where.rpartition(":")
        state.devices[dev_id] = {"zel": addr, "zelport": int(port), "push": "", "pushport": 0,
                                 "st": "", "stport": 0}
    for address in args.address:
        for port in range(args.port_base, args.port_base + args.port_count):
            make_client = lambda conn, local: ClientHandler(state, conn, local)
            threading.Thread(target=accept_loop,
                             args=(state, listen(address, port), make_client),
                             daemon=True).start()
    threading.Thread(target=flood_loop, args=(state,), daemon=True).start()
    control = listen(args.address[0], args.control)
    log("serving on %s ports %d..%d, control %d" %
        (",".join(args.address), args.port_base, args.port_base + args.port_count - 1, args.control))
    Control(state, control).run()


if __name__ == "__main__":
    main()
