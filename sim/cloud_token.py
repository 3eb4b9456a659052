#!/usr/bin/env python3
"""The cloud-token server: TCP, ZelWire framing (u16 command, u16 body
length, little-endian). A request 0x0314 carries 68 RC4-enciphered bytes
(u32 request id, requester text 32, device text 32), and 0x030D carries the
same 68 bytes unenciphered (answered the same way); the answer 0x0315
carries 2320 enciphered bytes: u32 result, u32 request id, 8 unread bytes,
host 32 at 16, domain 64 at 48, four 16-byte texts at 112, a 32-byte text at
176, a 64-byte text at 208 and the credential (2048) at 272. Every message
is enciphered under a fresh RC4 state with the key.

Usage: cloud_token.py --address A --port P --control C [--key K]
Control lines (one answer line each):
  mode answer|refuse|fail|silent|garbage|short|plain|close
      answer: result 0; refuse: result 2; fail: result 7; silent: no answer;
      garbage: 64 random bytes; short: an answer with a 100-byte body;
      plain: the answer unenciphered as 0x030e; close: the connection closed
  host NAME DOMAIN     the storage host named in answers
  requests             count, then "id:requester:device" of each request
  malformed, connections, now    as every server simulator
"""

import argparse
import os
import socket
import struct
import threading

import sim_support

REQUEST = 0x0314
REQUEST_PLAIN = 0x030D
ANSWER = 0x0315
ANSWER_PLAIN = 0x030E
REPLY_BODY = 2320


log = sim_support.log


class State(sim_support.ServerState):
    def __init__(self, key):
        super().__init__()
        self.key = key
        self.mode = "answer"
        self.host = ("oss", "cloud.test")
        self.requests = []


def reply_body(result, request_id, host, domain):
    body = bytearray(REPLY_BODY)
    struct.pack_into("<II", body, 0, result, request_id)
    body[16:48] = sim_support.fixed_text(host, 32)
    body[48:112] = sim_support.fixed_text(domain, 64)
    for n in range(4):
        body[112 + 16 * n:128 + 16 * n] = sim_support.fixed_text("text%d" % n, 16)
    body[176:208] = sim_support.fixed_text("bucket", 32)
    body[208:272] = sim_support.fixed_text("endpoint", 64)
    body[272:2320] = sim_support.fixed_text("credential-for-%d" % request_id, 2048)
    return bytes(body)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Client(threading.Thread):
    def __init__(self, state, conn):
        super().__init__(daemon=True)
        self.state = state
        self.conn = conn

    def run(self):
        with self.conn:
            while True:
                header = read_exact(self.conn, 4)
                if header is None:
                    return
                command, length = struct.unpack("<HH", header)
                body = read_exact(self.conn, length)
                if body is None:
                    return
                if command not in (REQUEST, REQUEST_PLAIN) or length != 68:
                    with self.state.lock:
                        self.state.malformed += 1
                    log("malformed: 0x%04X with %d bytes" % (command, length))
                    continue
                if command == REQUEST:
                    body = sim_support.rc4(self.state.key, body)
                if not self.answer(body):
                    return

    def answer(self, plain):
        request_id = struct.unpack_from("<I", plain, 0)[0]
        requester = plain[4:36].rstrip(b"\0").decode(errors="replace")
        device = plain[36:68].rstrip(b"\0").decode(errors="replace")
        with self.state.lock:
            self.state.requests.append("%d:%s:%s" % (request_id, requester, device))
            mode = self.state.mode
            host, domain = self.state.host
        log("request %d from %s for %s (%s)" % (request_id, requester, device, mode))
        key = self.state.key
        if mode == "silent":
            return True
        if mode == "close":
            return False
        if mode == "garbage":
            self.conn.sendall(os.urandom(64))
            return True
        if mode == "short":
            self.conn.sendall(struct.pack("<HH", ANSWER, 100) + sim_support.rc4(key, bytes(100)))
            return True
        result = {"answer": 0, "plain": 0, "refuse": 2, "fail": 7}.get(mode, 0)
        body = reply_body(result, request_id, host, domain)
        if mode == "plain":
            self.conn.sendall(struct.pack("<HH", ANSWER_PLAIN, REPLY_BODY) + body)
        else:
            self.conn.sendall(struct.pack("<HH", ANSWER, REPLY_BODY) + sim_support.rc4(key, body))
        return True


class Control(sim_support.ServerControl):
    def handle(self, words):
        cmd = words[0] if words else ""
        st = self.state
        with st.lock:
            if cmd == "mode" and len(words) == 2:
                st.mode = words[1]
                return "ok"
            if cmd == "host" and len(words) == 3:
                st.host = (words[1], words[2])
                return "ok"
            if cmd == "requests":
                return " ".join([str(len(st.requests))] + st.requests)
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=28640)
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--key", default="vodmeriku83925467")
    args = parser.parse_args()
    state = State(args.key.encode())
    listener = sim_support.listen(args.address, args.port)
    threading.Thread(target=sim_support.accept_loop,
                     args=(state, listener, lambda conn, local: Client(state, conn)),
                     daemon=True).start()
    Control(sim_support.listen(args.address, args.control), log, state).run()


if __name__ == "__main__":
    main()
