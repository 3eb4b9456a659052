#!/usr/bin/env python3
"""A household camera, as far as the relay's tests need one.

LAN search side: listens for search requests on UDP (port 1500 by default,
all interfaces, broadcasts included) and answers each valid one, unicast to
its sender, with a search reply carrying the camera's device id and its UDP
and TCP ports.

  request (36 bytes):  u16 0xA007, u16 32, device id[32] (all zero: anyone)
  reply (72 bytes):    u16 0xA008, u16 68, device id[32], u16 udp port,
                       u16 tcp port, 32 bytes of zero
All integers are little-endian. Requests of another size, command or length,
or for another device id, are ignored. With --reply-address the answers
leave from that address of the host (a second camera beside the first).

Camera side (with --serve): accepts sessions on TCP (--tcp-port; the
forwarding path also ends here) and over the reliable UDP transport
(--udp-port, UDT version 4, sim/udt_server.py), any number at once, several
from the same address. On each session it reads the login, answers it as
the login mode says, and then streams video and audio until the session
ends or the relay sends its stop request.

  packet: u32 big-endian length of the rest, u32 0, then TLVs (u16 type,
          u16 length, value; little-endian)
  login request (88 bytes): TLV 40 (u32 5), TLV 41 (68 bytes: byte 0,
          user[32], password[16], u32 0, u32 mask of channels 32..63,
          3 bytes, u32 mask of channels 0..31, stream type, data type, 2)
  login reply: u32 big-endian length, u32 0, TLV 42 (u16 result, u16
          reason), TLV 70 (72 bytes device information), TLV 203 (40 bytes
          stream format)
  video: TLV 99 (16 bytes: 0, time kind, u16 days, u32 frame index, u32
          time stamp, u32 size of a fragmented frame) then TLV 100 (I-frame)
          or 101 (P-frame) with the H.264 access unit (Annex B, SPS and PPS
          before every IDR); a frame larger than --max-packet goes out as
          TLV 103 (first part of an I-frame) or 106 (of a P-frame), 107
          (middle) and 108 (last), one packet each
  audio: TLV 97 (8 bytes: 0, time kind, u16 days, u32 time stamp) then
          TLV 98 (G.711 A-law, 40 ms a frame, or one AAC ADTS frame)
  from the relay: keep-alive TLV 49 (answered with TLV 57), stop TLV 5005
Time stamps are milliseconds of media time from --stamp-base; with time kind
4 the base is milliseconds since 1970 and each stamp is split into days and
milliseconds of the day.

Login modes (--login, or the control command "login ..."):
  accept [PERMIT]    result 1, reason PERMIT (default 3)
  refuse CODE        result CODE
  encrypt            result 2561 (use the encrypted login)
  malformed zero|big|walk   length 0, length 300, or TLVs that overrun
  late SECONDS       accept after a delay
  silent             never answer
A login whose fields differ from the expected ones (--expect-user,
--expect-password or the password derived from --expect-uid as the relay
derives it: RC4 keyed with the device id over the user id, Base64, cut to
16 characters; --expect-channel, --expect-stream, --expect-data) is refused
with --wrong-login-code.

Control channel (--control-port, one line a command, one line answer):
  login MODE...        as above, for the following logins
  bug                  send the keep-alive-bug pattern on every session
  garbage N            send N bytes of garbage on every session
  stall SECONDS        send nothing for a while (keep-alives unanswered)
  close CODE           send the close notice (TLV 1228) with CODE, then end
  drop                 end every session (TCP close, UDT shutdown)
  vanish               stop answering every session without a word
  refuse on|off        refuse new sessions (TCP closed at once, UDT handshakes
                       unanswered) or accept them again
  sessions             the number of live sessions
  tlv TYPE HEX         send one packet with one TLV on every session
  tlvs TYPE HEX [TYPE HEX]...  send one packet holding these TLVs, in order,
                       on every session

Options: see --help. Log lines (to --log, else standard output) a test can
read: "ready", "session N
tcp|udt ADDR", "login N user=U password=ok|wrong channel=C stream=S data=D
result=R", "keepalive N", "stop N", "closed N", "received N tlv=T len=L
value=HEX".
The password itself is never logged.
"""
import argparse
import base64
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_support  # noqa: E402

SEARCH_REQUEST = 0xA007
SEARCH_REPLY = 0xA008
KEEP_ALIVE_BUG = bytes([0, 0, 0, 8, 0, 0, 0, 0, 0x31, 0, 4, 0, 0, 0, 0, 0])
DAY_MS = 86400000


def parse_request(data):
    """The device id asked for (b"" for anyone), or None when not a request."""
    if len(data) != 36:
        return None
    command, length = struct.unpack_from("<HH", data, 0)
    if command != SEARCH_REQUEST or length != 32:
        return None
    return data[4:36].rstrip(b"\x00")


def build_reply(device_id, udp_port, tcp_port):
    body = device_id.encode("ascii")[:32].ljust(32, b"\x00")
    body += struct.pack("<HH", udp_port, tcp_port) + b"\x00" * 32
    return struct.pack("<HH", SEARCH_REPLY, len(body)) + body


def search_socket(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((args.bind, args.search_port))
    return sock


def serve_search(args, sock, log):
    reply = build_reply(args.id, args.udp_port, args.tcp_port)
    answer = sock
    if args.reply_address:
        answer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        answer.bind((args.reply_address, 0))
    while True:
        data, peer = sock.recvfrom(2048)
        wanted = parse_request(data)
        if wanted is None or (wanted and wanted != args.id.encode("ascii")):
            continue
        if args.empty_first:
            answer.sendto(b"", peer)
        answer.sendto(reply, peer)
        log("answered %s:%d" % peer)


# ---- the device protocol ----

def tlv(kind, value):
    return struct.pack("<HH", kind, len(value) & 0xFFFF) + value


def packet(tlvs):
    return struct.pack(">II", len(tlvs) + 4, 0) + tlvs


def relay_password(uid, device_id):
    """The password a relay derives for user id uid, as its login field
    holds it (16 bytes at most)."""
    if not uid:
        return b""
    return base64.b64encode(sim_support.rc4(device_id.encode(), uid.encode()))[:16]


def parse_login(data):
    """The fields of an 88-byte login request, or None when it is not one."""
    if len(data) != 88:
        return None
    length, second = struct.unpack_from(">II", data, 0)
    t40, l40, version = struct.unpack_from("<HHI", data, 8)
    t41, l41 = struct.unpack_from("<HH", data, 16)
    if (length, second, t40, l40, version, t41, l41) != (84, 0, 40, 4, 5, 41, 68):
        return None
    high, = struct.unpack_from("<I", data, 73)
    low, = struct.unpack_from("<I", data, 80)
    channel = -1
    for bit in range(32):
        if low == 1 << bit:
            channel = bit
        if high == 1 << bit:
            channel = 32 + bit
    return dict(user=data[21:53].rstrip(b"\0"), password=data[53:69].rstrip(b"\0"),
                channel=channel, stream=data[84], data=data[85])


# ---- media ----

def split_nals(data):
    """The NAL units of an Annex B byte stream, without start codes."""
    nals, i, start = [], 0, None
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                end = i - 1 if i > 0 and data[i - 1] == 0 else i
                nals.append(data[start:end])
            i += 3
            start = i
        else:
            i += 1
    if start is not None and start < n:
        nals.append(data[start:])
    return [x for x in nals if x]


def access_units(data):
    """(is_idr, bytes) per frame, SPS and PPS in front of every IDR."""
    units, pending, sps, pps = [], [], None, None
    for nal in split_nals(data):
        kind = nal[0] & 0x1F
        if kind == 7:
            sps = nal
            continue
        if kind == 8:
            pps = nal
            continue
        if kind not in (1, 5):
            pending.append(nal)
            continue
        nal_list = ([sps, pps] if kind == 5 and sps and pps else []) + pending + [nal]
        units.append((kind == 5, b"".join(b"\0\0\0\1" + x for x in nal_list)))
        pending = []
    return units


def audio_frames(path, kind):
    data = open(path, "rb").read()
    if kind == "alaw":
        return [data[i:i + 320] for i in range(0, len(data) - 319, 320)], 40.0
    frames, i = [], 0
    while i + 7 <= len(data):
        if data[i] != 0xFF or (data[i + 1] & 0xF6) != 0xF0:
            i += 1
            continue
        size = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        if size < 7:
            break
        frames.append(data[i:i + size])
        i += size
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]
    rate = rates[(data[2] >> 2) & 0xF] if len(data) > 2 and (data[2] >> 2) & 0xF < 12 else 8000
    return frames, 1024 * 1000.0 / rate


# The audio each camera model sends, by the serial number's beginning (the
# table of the README): G.711 models first, then AAC at 16 kHz; every other
# camera sends AAC at 8 kHz.
G711_PREFIXES = ("GSA100", "GSA200", "GSB300", "GSC", "JRBW21", "JRBW22", "JRBW23", "JRBW24",
                 "JRBW25", "WRA", "WRB", "WRC", "FNA", "FNB", "FPR100", "FPR200", "FPR300",
                 "FPR400", "HRA", "HRB", "HN", "VKM")
AAC16K_PREFIXES = ("JRB", "QVB", "XJB", "FNC", "fnc")


def model_audio(device_id):
    if device_id.startswith(G711_PREFIXES):
        return "g711"
    if device_id.startswith(AAC16K_PREFIXES):
        return "aac16k"
    return "aac8k"


def make_fixtures(folder):
    """Small H.264, A-law and AAC files made with ffmpeg."""
    os.makedirs(folder, exist_ok=True)
    common = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
    jobs = [
        common + ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v",
                  "libx264", "-profile:v", "baseline", "-g", "25", "-bf", "0", "-pix_fmt",
                  "yuv420p", "-f", "h264", os.path.join(folder, "video.h264")],
        common + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "4",
                  "-c:a", "pcm_alaw", "-f", "alaw", os.path.join(folder, "audio.alaw")],
        common + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "4",
                  "-c:a", "aac", "-b:a", "32k", "-f", "adts", os.path.join(folder, "audio.aac")],
        # What the relay announces for AAC cameras: 8 kHz mono, 16 kHz stereo.
        common + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "4",
                  "-c:a", "aac", "-ac", "1", "-b:a", "24k", "-f", "adts",
                  os.path.join(folder, "audio8k.aac")],
        common + ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "4",
                  "-c:a", "aac", "-ac", "2", "-b:a", "48k", "-f", "adts",
                  os.path.join(folder, "audio16k.aac")],
    ]
    for job in jobs:
        final = job[-1]
        if os.path.exists(final):
            continue
        # Several cameras may start at once: each writes its own file and
        # the first rename wins.
        job[-1] = "%s.%d.tmp" % (final, os.getpid())
        subprocess.run(job, check=True)
        os.replace(job[-1], final)


# ---- sessions ----

class TcpLink:
    kind = "tcp"

    def __init__(self, conn):
        self.conn = conn
        self.lock = threading.Lock()
        self.closed = False
        self.pending = b""

    def send(self, data):
        with self.lock:
            if self.closed:
                return False
            try:
                self.conn.sendall(data)
                return True
            except OSError:
                self.closed = True
                return False

    def recv(self, timeout):
        """Some bytes, b"" on time-out, None once closed."""
        if self.closed:
            return None
        self.conn.settimeout(timeout)
        try:
            data = self.conn.recv(65536)
        except socket.timeout:
            return b""
        except OSError:
            data = b""
            self.closed = True
            return None
        if not data:
            self.closed = True
            return None
        return data

    def close(self, silent=False):
        self.closed = True
        try:
            if not silent:
                self.conn.shutdown(socket.SHUT_RDWR)
            self.conn.close()
        except OSError:
            pass


class UdtLink:
    kind = "udt"

    def __init__(self, session):
        self.session = session

    @property
    def closed(self):
        return self.session.closed

    def send(self, data):
        return self.session.send_message(data)

    def recv(self, timeout):
        return self.session.recv_message(timeout)

    def close(self, silent=False):
        if silent:
            self.session.go_silent()
        else:
            self.session.shutdown()


class Camera:
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.lock = threading.Lock()
        self.login_mode = args.login.split()
        self.sessions = {}
        self.next_session = 1
        self.stall_until = 0.0
        self.refusing = False
        self.udt = None  # the reliable-UDP listener, which stops answering handshakes too
        self.punch = None  # punch_camera.PunchCamera with --punch-server
        self.video = access_units(open(args.video, "rb").read()) if args.video else []
        self.audio, self.audio_step = ([], 40.0)
        if args.audio:
            self.audio, self.audio_step = audio_frames(args.audio, args.audio_kind)

    # -- connections --
    def serve_tcp(self, listener):
        while True:
            conn, addr = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.start_session(TcpLink(conn), addr)

    def on_udt_session(self, session):
        self.start_session(UdtLink(session), session.peer)

    def start_session(self, link, addr):
        if self.refusing:
            link.close()
            self.log("refused %s %s:%d" % (link.kind, addr[0], addr[1]))
            return
        with self.lock:
            number = self.next_session
            self.next_session += 1
            self.sessions[number] = link
        self.log("session %d %s %s:%d" % (number, link.kind, addr[0], addr[1]))
        threading.Thread(target=self.run_session, args=(number, link), daemon=True).start()

    def live(self):
        with self.lock:
            return [(n, l) for n, l in self.sessions.items() if not l.closed]

    # -- one session --
    def read_exact(self, link, state, n, timeout):
        end = time.monotonic() + timeout
        while len(state["buffer"]) < n:
            left = end - time.monotonic()
            if left <= 0:
                return None
            data = link.recv(min(left, 0.2))
            if data is None:
                return None
            state["buffer"] += data
        out, state["buffer"] = state["buffer"][:n], state["buffer"][n:]
        return out

    def run_session(self, number, link):
        state = {"buffer": b""}
        try:
            self.session_body(number, link, state)
        finally:
            link.close()
            with self.lock:
                self.sessions.pop(number, None)
            self.log("closed %d" % number)

    def check_login(self, fields):
        a = self.args
        wrong = []
        if a.expect_user is not None and fields["user"] != a.expect_user.encode():
            wrong.append("user")
        expected = None
        if a.expect_password is not None:
            expected = a.expect_password.encode()[:16]
        elif a.expect_uid is not None:
            expected = relay_password(a.expect_uid, a.id)
        if expected is not None and fields["password"] != expected:
            wrong.append("password")
        for key in ("channel", "stream", "data"):
            want = getattr(a, "expect_" + key)
            if want is not None and fields[key] != want:
                wrong.append(key)
        return wrong

    def login_reply(self, mode):
        if mode[0] == "accept":
            permit = int(mode[1]) if len(mode) > 1 else 3
            info = self.args.id.encode()[:32].ljust(72, b"\0")
            fmt = struct.pack("<BBBBIHHHHBBBBIHHHHHH", 1, 0, 1, 0, 25, 0, 0, 320, 240, 25, 0,
                              7 if self.args.audio_kind == "alaw" else 8, 0, 8000, 0, 0, 1, 16,
                              0, 0)
            fmt = fmt.ljust(40, b"\0")[:40]
            body = struct.pack("<I", 0) + tlv(42, struct.pack("<HH", 1, permit)) + \
                tlv(70, info) + tlv(203, fmt)
            return struct.pack(">I", len(body)) + body
        if mode[0] in ("refuse", "encrypt"):
            code = 2561 if mode[0] == "encrypt" else int(mode[1])
            body = struct.pack("<I", 0) + tlv(42, struct.pack("<HH", code, 0))
            return struct.pack(">I", len(body)) + body
        if mode[0] == "malformed":
            how = mode[1] if len(mode) > 1 else "zero"
            if how == "zero":
                return struct.pack(">I", 0)
            if how == "big":
                return struct.pack(">I", 300) + b"\0" * 300
            body = struct.pack("<I", 0) + tlv(42, struct.pack("<HH", 1, 0))[:6] + \
                struct.pack("<HH", 70, 200)
            return struct.pack(">I", len(body)) + body
        return None

    def session_body(self, number, link, state):
        while True:
            request = self.read_exact(link, state, 88, self.args.login_timeout)
            if request is None:
                return
            fields = parse_login(request)
            if fields is None:
                self.log("login %d malformed" % number)
                return
            wrong = self.check_login(fields)
            with self.lock:
                mode = list(self.login_mode)
            if wrong:
                mode = ["refuse", str(self.args.wrong_login_code)]
            self.log("login %d user=%s password=%s channel=%d stream=%d data=%d result=%s%s" % (
                number, fields["user"].decode(errors="replace"),
                "wrong" if "password" in wrong else "ok", fields["channel"], fields["stream"],
                fields["data"], " ".join(mode), (" wrong=" + ",".join(wrong)) if wrong else ""))
            if mode[0] == "silent":
                self.drain(number, link, state, forever=True)
                return
            if mode[0] == "late":
                time.sleep(float(mode[1]))
                mode = ["accept"]
            reply = self.login_reply(mode)
            if reply is None or not link.send(reply):
                return
            if mode[0] == "accept":
                break
            if mode[0] == "encrypt":
                continue  # the camera waits for another login on this session
            self.drain(number, link, state, forever=True)
            return
        reader = threading.Thread(target=self.drain, args=(number, link, state), daemon=True)
        reader.start()
        self.stream(number, link)

    def drain(self, number, link, state, forever=False):
        """Reads what the relay sends after the login and answers it."""
        while not link.closed:
            data = link.recv(0.2)
            if data is None:
                return
            state["buffer"] += data
            buf = state["buffer"]
            while len(buf) >= 8:
                length = struct.unpack_from(">I", buf, 0)[0]
                if len(buf) < length + 4:
                    break
                pkt, buf = buf[:length + 4], buf[length + 4:]
                self.on_packet(number, link, pkt)
            state["buffer"] = buf

    def on_packet(self, number, link, pkt):
        at = 8
        while at + 4 <= len(pkt):
            kind, length = struct.unpack_from("<HH", pkt, at)
            value = pkt[at + 4:at + 4 + length]
            if kind == 49:
                self.log("keepalive %d" % number)
                if time.monotonic() >= self.stall_until:
                    link.send(packet(tlv(57, struct.pack("<H", 1))))
            elif kind == 5005:
                self.log("stop %d" % number)
                link.close()
                return
            else:
                self.log("received %d tlv=%d len=%d value=%s" % (number, kind, length,
                                                                  value.hex()))
            if kind == 0 or length == 0:
                break
            at += 4 + len(value)

    # -- media --
    def stamp_fields(self, media_ms):
        total = self.args.stamp_base + int(media_ms)
        if self.args.time_kind == 4:
            return 4, total // DAY_MS, total % DAY_MS
        return self.args.time_kind, 0, total & 0xFFFFFFFF

    def video_packets(self, index, is_idr, frame, media_ms):
        kind, days, stamp = self.stamp_fields(media_ms)
        limit = self.args.max_packet
        if len(frame) <= limit:
            info = struct.pack("<BBHIII", 0, kind, days, index, stamp, 0)
            return [packet(tlv(99, info) + tlv(100 if is_idr else 101, frame))]
        info = struct.pack("<BBHIII", 0, kind, days, index, stamp, len(frame))
        parts = [frame[i:i + limit] for i in range(0, len(frame), limit)]
        out = [packet(tlv(99, info) + tlv(103 if is_idr else 106, parts[0]))]
        out += [packet(tlv(107, p)) for p in parts[1:-1]]
        out.append(packet(tlv(108, parts[-1])))
        return out

    def audio_packet(self, frame, media_ms):
        kind, days, stamp = self.stamp_fields(media_ms)
        return packet(tlv(97, struct.pack("<BBHI", 0, kind, days, stamp)) + tlv(98, frame))

    def stream(self, number, link):
        fps = self.args.fps
        frames = self.video
        skip = min(self.args.session_start_frame, len(frames))
        v = a = 0
        index = self.args.first_index
        started = time.monotonic()
        sent_frames = 0
        while not link.closed:
            if self.args.frames and sent_frames >= self.args.frames:
                time.sleep(0.05)
                continue
            v_ms = v * 1000.0 / fps
            a_ms = a * self.audio_step
            use_video = frames and (not self.audio or v_ms <= a_ms)
            due = v_ms if use_video else a_ms
            if not frames and not self.audio:
                time.sleep(0.1)
                continue
            if self.args.realtime:
                wait = started + due / 1000.0 - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            while time.monotonic() < self.stall_until:
                time.sleep(0.02)
            if use_video:
                is_idr, frame = frames[(skip + v) % len(frames)]
                for p in self.video_packets(index, is_idr, frame, v_ms):
                    if not link.send(p):
                        return
                index += 1
                v += 1
                sent_frames += 1
            else:
                if not link.send(self.audio_packet(self.audio[a % len(self.audio)], a_ms)):
                    return
                a += 1

    # -- control --
    def broadcast(self, data):
        for _, link in self.live():
            link.send(data)

    def command(self, words):
        cmd = words[0]
        if self.punch is not None:
            reply = self.punch.command(words)
            if reply is not None:
                return reply
        if cmd == "login":
            with self.lock:
                self.login_mode = words[1:] or ["accept"]
        elif cmd == "bug":
            self.broadcast(KEEP_ALIVE_BUG)
        elif cmd == "garbage":
            self.broadcast(bytes((0xA5 + 7 * i) & 0xFF for i in range(int(words[1]))))
        elif cmd == "stall":
            self.stall_until = time.monotonic() + float(words[1])
        elif cmd == "close":
            for _, link in self.live():
                link.send(packet(tlv(1228, struct.pack("<I", int(words[1])))))
                time.sleep(0.05)
                link.close()
        elif cmd == "drop":
            for _, link in self.live():
                link.close()
        elif cmd == "vanish":
            for _, link in self.live():
                link.close(silent=True)
        elif cmd == "refuse":
            self.refusing = words[1] == "on"
            if self.udt is not None:
                self.udt.accepting = not self.refusing
        elif cmd == "sessions":
            return str(len(self.live()))
        elif cmd == "tlv":
            self.broadcast(packet(tlv(int(words[1]), bytes.fromhex(words[2]) if len(words) > 2
                                      else b"")))
        elif cmd == "tlvs":
            pairs = words[1:]
            if not pairs or len(pairs) % 2:
                return "error tlvs needs TYPE HEX pairs"
            body = b"".join(tlv(int(pairs[i]), bytes.fromhex(pairs[i + 1]))
                            for i in range(0, len(pairs), 2))
            self.broadcast(packet(body))
        else:
            return "error unknown command"
        return "ok"


class Control(sim_support.ControlChannel):
    def __init__(self, listener, log, camera):
        super().__init__(listener, log)
        self.camera = camera

    def handle(self, words):
        return self.camera.command(words)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--id", default="SIMCAM0001")
    ap.add_argument("--udp-port", type=int, default=32108)
    ap.add_argument("--tcp-port", type=int, default=34567)
    ap.add_argument("--search-port", type=int, default=1500)
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--empty-first", action="store_true")
    ap.add_argument("--reply-address", help="answer searches from this local address")
    ap.add_argument("--no-search", action="store_true", help="do not answer LAN searches")
    ap.add_argument("--log")
    ap.add_argument("--serve", action="store_true", help="accept sessions on TCP and UDT")
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--login", default="accept")
    ap.add_argument("--refuse", action="store_true", help="start refusing new sessions")
    ap.add_argument("--login-timeout", type=float, default=30.0)
    ap.add_argument("--expect-user")
    ap.add_argument("--expect-password")
    ap.add_argument("--expect-uid")
    ap.add_argument("--expect-channel", type=int)
    ap.add_argument("--expect-stream", type=int)
    ap.add_argument("--expect-data", type=int)
    ap.add_argument("--wrong-login-code", type=int, default=2)
    ap.add_argument("--video", help="H.264 Annex B file")
    ap.add_argument("--audio", help="A-law or AAC ADTS file")
    ap.add_argument("--audio-kind", choices=["alaw", "aac", "auto"], default="alaw",
                    help="auto: as the camera's model (the serial number's prefix) sends it")
    ap.add_argument("--fixtures", help="make the ffmpeg fixtures in this folder and use them")
    ap.add_argument("--fps", type=float, default=25.0)
    ap.add_argument("--realtime", action="store_true", help="pace the stream (else full speed)")
    ap.add_argument("--frames", type=int, default=0, help="video frames per session; 0 endless")
    ap.add_argument("--first-index", type=int, default=1)
    ap.add_argument("--session-start-frame", type=int, default=0)
    ap.add_argument("--max-packet", type=int, default=16384)
    ap.add_argument("--time-kind", type=int, default=0)
    ap.add_argument("--stamp-base", type=int, default=0)
    ap.add_argument("--udt-silence", type=float, default=30.0)
    ap.add_argument("--punch-server", help="ADDRESS:PORT of the P2P server's punching side")
    ap.add_argument("--private-address", default="",
                    help="the camera's own address, as it tells the P2P server")
    ap.add_argument("--control-address", default="127.0.0.1")
    args = ap.parse_args()

    if args.fixtures:
        make_fixtures(args.fixtures)
        args.video = args.video or os.path.join(args.fixtures, "video.h264")
        if not args.audio:
            if args.audio_kind == "auto":
                name = {"g711": "audio.alaw", "aac16k": "audio16k.aac",
                        "aac8k": "audio8k.aac"}[model_audio(args.id)]
            else:
                name = "audio.aac" if args.audio_kind == "aac" else "audio.alaw"
            args.audio = os.path.join(args.fixtures, name)
    if args.audio_kind == "auto":
        args.audio_kind = "alaw" if model_audio(args.id) == "g711" else "aac"

    log_file = open(args.log, "a", buffering=1) if args.log else None
    log_lock = threading.Lock()

    def log(line):
        # To the log file when one is named, else to standard output.
        with log_lock:
            if log_file:
                log_file.write(line + "\n")
            else:
                print(line, flush=True)

    threads = []
    ports = {}
    if not args.no_search:
        threads.append(threading.Thread(target=serve_search, args=(args, search_socket(args), log),
                                        daemon=True))
    if args.serve:
        import udt_server
        camera = Camera(args, log)
        tcp = sim_support.listen(args.bind, args.tcp_port)
        threads.append(threading.Thread(target=camera.serve_tcp, args=(tcp,), daemon=True))
        udt = udt_server.Server(args.bind, args.udp_port, camera.on_udt_session,
                                silence=args.udt_silence)
        threads.append(udt)
        camera.udt = udt
        if args.refuse:
            camera.command(["refuse", "on"])
        if args.punch_server:
            import punch_camera
            host, port = args.punch_server.rsplit(":", 1)
            camera.punch = punch_camera.PunchCamera(udt.sock, args.id, (host, int(port)),
                                                    (args.private_address, udt.port), log)
            udt.on_other = camera.punch.on_datagram
            camera.punch.start()
        control = sim_support.listen(args.control_address, args.control_port)
        threads.append(Control(control, log, camera))
        ports = {"tcp": tcp.getsockname()[1], "udp": udt.port,
                 "control": control.getsockname()[1]}
        # Port 0 asks for free ports: the search reply announces the bound ones.
        args.tcp_port, args.udp_port = ports["tcp"], ports["udp"]
    for t in threads:
        t.start()
    log("ready" + "".join(" %s=%d" % kv for kv in sorted(ports.items())))
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
