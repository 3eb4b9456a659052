"""A stand-in for the product's web service and its log store, over HTTPS
with a certificate from a test CA that it makes itself with openssl.

    web_service.py DIR HTTPS_PORT HTTP_PORT CONTROL_PORT

DIR receives ca.pem (the CA the client must trust), the server's key and
certificate (names "localhost" and 127.0.0.1 only) and uploads/, where every
PUT body is stored under the last segment of its path, as sent (escapes
kept). HTTP_PORT serves plain
http, a target for redirects that a client must refuse. All three ports are
bound on 127.0.0.1; the https port also on 127.0.0.2, an address that the
certificate does not name. "ready" is printed once everything listens.

Paths on the https port (and those of update_pages.py):
  GET /agent_version/agent_info_exchange   the agent's report, answered as
                                           the control channel says
  PUT /brevalt-log/<name>                  the log store
  GET /bytes/<n>                           n bytes of "x"
  GET /status/<n>                          an empty reply with that status
  GET /redirect?to=<address>               302 to the address
  GET /loop                                302 to itself
  GET /stall                               never answers (until stopped)
  PUT /echo                                a JSON record of what came

Control lines (answered "ok" unless noted):
  report ok <action|->         reply {"action": action} (- is empty)
  report body <text>           reply with this raw body, status 200
  report stall                 accept the request and never answer
  report close                 close the connection without an answer
  report redirect <address>    302 to the address
  report long <bytes>          status 200 with a body of that many blanks
  report cut                   status 200 with a body cut short (closed early)
  store <status> [<bytes>]     status of the log store's replies, and the
                               length of their body (blanks) when given
  count <report|store|http>    -> the number of such requests so far
  last <report|store>          -> the path and query of the latest one
"""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_support import ControlChannel, listen  # noqa: E402
import update_pages  # noqa: E402


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.pem"), os.path.join(folder, "server.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        "/CN=Brevalt test CA", "-keyout", ca_key, "-out", ca)
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key,
        "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "2", "-extfile", ext, "-out", cert)
    return cert, key


class State:
    def __init__(self, folder):
        self.lock = threading.Lock()
        self.folder = folder
        self.report = ("ok", "")
        self.store_status = 200
        self.store_reply_bytes = None
        self.counts = {"report": 0, "store": 0, "http": 0}
        self.last = {"report": "", "store": ""}
        self.stop = threading.Event()

    def note(self, kind, path):
        with self.lock:
            self.counts[kind] += 1
            if kind in self.last:
                self.last[kind] = path


STATE = None


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return body, True
            body += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length", "0"))
    return handler.rfile.read(length), False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("web_service: " + (fmt % args) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def stall(self):
        STATE.stop.wait()
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if update_pages.handle_get(self, STATE.folder, STATE.http_port):
            return
        if url.path == "/agent_version/agent_info_exchange":
            STATE.note("report", self.path)
            with STATE.lock:
                mode, arg = STATE.report
            if mode == "ok":
                self.answer(200, json.dumps({"action": arg}).encode(),
                            [("Content-Type", "application/json")])
            elif mode == "body":
                self.answer(200, arg.encode())
            elif mode == "stall":
                self.stall()
            elif mode == "close":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            elif mode == "redirect":
                self.answer(302, b"", [("Location", arg)])
            elif mode == "long":
                self.answer(200, b" " * int(arg))
            elif mode == "cut":
                # A head that promises more body than ever comes.
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b'{"action"')
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
        elif len(parts) == 3 and parts[1] == "bytes":
            self.answer(200, b"x" * int(parts[2]))
        elif len(parts) == 3 and parts[1] == "status":
            self.answer(int(parts[2]))
        elif url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.answer(302, b"", [("Location", target)])
        elif url.path == "/loop":
            self.answer(302, b"", [("Location", "/loop")])
        elif url.path == "/stall":
            self.stall()
        else:
            self.answer(404, b"not found\n")

    def do_PUT(self):
        url = urllib.parse.urlsplit(self.path)
        body, chunked = read_body(self)
        if url.path.startswith("/brevalt-log/"):
            STATE.note("store", self.path)
            # The raw last segment: an escaped "/" in it stays "%2F".
            name = url.path.rsplit("/", 1)[1] or "unnamed"
            with STATE.lock:
                status, reply_bytes = STATE.store_status, STATE.store_reply_bytes
            if 200 <= status < 300:
                uploads = os.path.join(STATE.folder, "uploads")
                os.makedirs(uploads, exist_ok=True)
                with open(os.path.join(uploads, name), "wb") as f:
                    f.write(body)
            if reply_bytes is None:
                self.answer(status, b"stored %d bytes\n" % len(body))
            else:
                self.answer(status, b" " * reply_bytes)
        elif url.path == "/echo":
            record = {"length": len(body), "chunked": chunked,
                      "content_type": self.headers.get("Content-Type"),
                      "content_length": self.headers.get("Content-Length"),
                      "body": body.decode("latin-1")}
            self.answer(200, json.dumps(record).encode())
        else:
            self.answer(404, b"not found\n")


class PlainHandler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        STATE.note("http", self.path)
        body = b"plain http\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Control(ControlChannel):
    def handle(self, words):
        answer = update_pages.control(words)
        if answer is not None:
            return answer
        with STATE.lock:
            if words[0] == "report":
                arg = " ".join(words[2:]) if len(words) > 2 else ""
                if words[1] == "ok" and arg == "-":
                    arg = ""
                if words[1] not in ("ok", "body", "stall", "close", "redirect", "long", "cut"):
                    raise ValueError("unknown report mode " + words[1])
                STATE.report = (words[1], arg)
                return "ok"
            if words[0] == "store":
                STATE.store_status = int(words[1])
                STATE.store_reply_bytes = int(words[2]) if len(words) > 2 else None
                return "ok"
            if words[0] == "count":
                return str(STATE.counts[words[1]])
            if words[0] == "last":
                return STATE.last[words[1]] or "-"
        raise ValueError("unknown command " + words[0])


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        # The handshake runs on the request's own thread, so a client that
        # stalls in it cannot hold up the others.
        conn, peer = self.socket.accept()
        return conn, peer

    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as err:
            sys.stderr.write("web_service: handshake failed: %s\n" % err)
            request.close()
            return
        Handler(tls, client_address, self)


def main():
    global STATE
    folder, https_port, http_port, control_port = sys.argv[1], *map(int, sys.argv[2:5])
    os.makedirs(folder, exist_ok=True)
    STATE = State(folder)
    STATE.http_port = http_port
    cert, key = make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls = TlsServer(("127.0.0.1", https_port), context)
    unnamed = TlsServer(("127.0.0.2", https_port), context)
    threading.Thread(target=unnamed.serve_forever, daemon=True).start()
    plain = ThreadingHTTPServer(("127.0.0.1", http_port), PlainHandler)
    plain.daemon_threads = True
    Control(listen("127.0.0.1", control_port), lambda line: sys.stderr.write(line + "\n")).start()
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print("ready", flush=True)
    try:
        tls.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
