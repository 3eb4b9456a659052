"""Plumbing shared by the server simulators (lbs.py, p2p_server.py and the others):
the log line, listening sockets and the loop that accepts clients on them, NUL-padded text
fields, RC4, and the line-based control channel with the answers every
server simulator gives. Nothing here knows a message layout."""

import os
import socket
import sys
import threading
import time


def log(text):
    """One line on standard error, named after the simulator, flushed at once so that a test reading
    the child's output sees it in order."""
    sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]), text))
    sys.stderr.flush()


def listen(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    return sock


def receive(conn):
    """The next bytes from conn; b"" when the peer closed or the socket failed."""
    try:
        return conn.recv(4096)
    except OSError:
        return b""


def fixed_text(text, size):
    """text (str or bytes) cut to size bytes and padded with NULs."""
    raw = text.encode()[:size] if isinstance(text, str) else text[:size]
    return raw + b"\0" * (size - len(raw))


def rc4(key, data):
    """RC4 of data (bytes) under key (bytes)."""
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) & 0xFF
        box[i], box[j] = box[j], box[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + box[i]) & 0xFF
        box[i], box[j] = box[j], box[i]
        out.append(byte ^ box[(box[i] + box[j]) & 0xFF])
    return bytes(out)


class ServerState:
    """What every server simulator records, under lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.malformed = 0     # client messages the simulator could not take
        self.connections = []  # (local address, local port, monotonic time)
        self.clients = []      # the client thread of every accepted connection


def accept_loop(state, listener, make_client):
    """Accepts connections on listener for ever; make_client(conn, local)
    makes the thread that serves one, recorded in state and then started."""
    local = listener.getsockname()[:2]
    while True:
        conn, _ = listener.accept()
        client = make_client(conn, local)
        with state.lock:
            state.connections.append(local + (time.monotonic(),))
            state.clients.append(client)
        client.start()


class ControlChannel(threading.Thread):
    """Accepts control connections; each line is split into words and given to
    handle(words), whose answer goes back as one line. A line that handle()
    cannot take (a bad number, missing words) is answered with an error."""

    def __init__(self, listener, log):
        super().__init__(daemon=True)
        self.listener = listener
        self.log = log

    def handle(self, words):
        raise NotImplementedError

    def answer(self, words):
        return self.handle(words)

    def run(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn, conn.makefile("rw") as f:
            for line in f:
                try:
                    reply = self.answer(line.split())
                except (ValueError, IndexError) as err:
                    reply = "error %s" % err
                self.log("control: %s -> %s" % (line.strip(), reply))
                f.write(reply + "\n")
                f.flush()


class ServerControl(ControlChannel):
    """The control channel of a server simulator: handle(words) answers the
    simulator's own commands (None for one it does not know), and these
    answers are common to all of them:
    malformed    -> number of client messages the simulator could not take
    connections  -> count, then addr:port of each accepted connection
    conntimes    -> count, then the time of each accepted connection
    now          -> the simulator's monotonic time"""

    def __init__(self, listener, log, state):
        super().__init__(listener, log)
        self.state = state

    def answer(self, words):
        reply = self.handle(words)
        if reply is not None:
            return reply
        cmd = words[0] if words else ""
        st = self.state
        with st.lock:
            if cmd == "malformed":
                return str(st.malformed)
            if cmd == "connections":
                return " ".join([str(len(st.connections))] +
                                ["%s:%d" % c[:2] for c in st.connections])
            if cmd == "conntimes":
                return " ".join([str(len(st.connections))] +
                                ["%.3f" % c[2] for c in st.connections])
        if cmd == "now":
            return "%.3f" % time.monotonic()
        return "error unknown command"
