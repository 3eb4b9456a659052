#!/usr/bin/env python3
"""Slow clients for the agent's soak: COUNT connections from SOURCE that
send a request head one byte at a time, a byte every INTERVAL seconds, and
open again whenever the agent closes them, until killed.

    slow_clients.py PORT COUNT SOURCE INTERVAL
"""
import selectors
import socket
import sys
import time

HEAD = b"GET /agent?action=livesn&uid=u1&sn=bench HTTP/1.1\r\nHost: agent\r\n\r\n"


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def main():
    port, count, source, interval = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    clients = {}
    for _ in range(count):
        s = connect(port, source)
        clients[s] = 0
    selector = selectors.DefaultSelector()
    for s in clients:
        selector.register(s, selectors.EVENT_READ)
    next_byte = time.monotonic()
    while True:
        timeout = max(0.0, next_byte - time.monotonic())
        for key, _ in selector.select(timeout):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed by the agent (deadline, 503): take the place again
                selector.unregister(s)
                del clients[s]
                s.close()
                fresh = connect(port, source)
                clients[fresh] = 0
                selector.register(fresh, selectors.EVENT_READ)
        if time.monotonic() >= next_byte:
            for s, sent in list(clients.items()):
                try:
                    s.send(HEAD[sent % len(HEAD):sent % len(HEAD) + 1])
                    clients[s] = sent + 1
                except OSError:
                    pass
            next_byte = time.monotonic() + interval


if __name__ == "__main__":
    main()
