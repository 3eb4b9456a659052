"""Plumbing shared by the TCP server simulators (lbs.py, p2p_server.py):
listening sockets, NUL-padded text fields and the line-based control channel.
Nothing here knows a message layout."""

import socket
import threading


def listen(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    return sock


def fixed_text(text, size):
    """text (str or bytes) cut to size bytes and padded with NULs."""
    raw = text.encode()[:size] if isinstance(text, str) else text[:size]
    return raw + b"\0" * (size - len(raw))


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

    def run(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn, conn.makefile("rw") as f:
            for line in f:
                try:
                    reply = self.handle(line.split())
                except (ValueError, IndexError) as err:
                    reply = "error %s" % err
                self.log("control: %s -> %s" % (line.strip(), reply))
                f.write(reply + "\n")
                f.flush()
