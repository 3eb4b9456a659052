#!/usr/bin/env python3
"""A misbehaving DNS name server for the resolver's tests.

Listens on ADDRESS:53 (UDP) and answers each A query according to its name:

  good.test         a correct answer, 10.9.8.7, TTL 60
  delayed.test      a correct answer, 10.9.8.6, sent 500 ms late
  noanswer.test     a correct reply without answer records (NXDOMAIN)
  wrongid.test      a correct answer whose id is one off
  wrongquestion.test a correct answer to another question (other.test)
  truncated.test    a correct answer cut inside its address record
  badlabel.test     a reply whose question label runs past the end
  wrongsource.test  a correct answer sent from a second address (SOURCE2:53)
  empty.test        an empty datagram first, then a correct answer, 10.9.8.5
  silent.test       nothing
  marker*.test      a correct answer, 10.9.8.9 (a test's sign that all it
                    sent before has been logged)
  anything else     nothing

Every query received is appended as "<name> <id>" to LOG (one line each).
Usage: dns_peer.py ADDRESS SOURCE2 LOG
"""
import socket
import struct
import sys
import threading
import time


def read_question(data):
    """(id, name, end offset of the question) of a query."""
    (qid,) = struct.unpack_from("<H", data, 0)
    offset = 12
    labels = []
    while data[offset] != 0:
        length = data[offset]
        labels.append(data[offset + 1 : offset + 1 + length].decode("ascii"))
        offset += 1 + length
    offset += 1 + 4
    return qid, ".".join(labels), offset


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def reply(qid_bytes, name, address=None, rcode=0):
    """A response with the question for name and, when address is given, one A record."""
    flags = 0x8180 | rcode
    ancount = 1 if address else 0
    header = qid_bytes + struct.pack(">HHHHH", flags, 1, ancount, 0, 0)
    question = encode_name(name) + struct.pack(">HH", 1, 1)
    body = header + question
    if address:
        body += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return body


def main():
    address, source2, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((source2, 53))
    log = open(log_path, "a", buffering=1)
    log.write("ready 0\n")
    while True:
        data, peer = sock.recvfrom(2048)
        try:
            qid, name, _ = read_question(data)
        except (IndexError, UnicodeDecodeError):
            continue
        log.write("%s %d\n" % (name, qid))
        qid_bytes = data[0:2]
        if name == "good.test":
            sock.sendto(reply(qid_bytes, name, "10.9.8.7"), peer)
        elif name.startswith("marker") and name.endswith(".test"):
            sock.sendto(reply(qid_bytes, name, "10.9.8.9"), peer)
        elif name == "delayed.test":
            late = reply(qid_bytes, name, "10.9.8.6")
            threading.Timer(0.5, lambda: sock.sendto(late, peer)).start()
        elif name == "noanswer.test":
            sock.sendto(reply(qid_bytes, name, None, rcode=3), peer)
        elif name == "wrongid.test":
            wrong = struct.pack("<H", (qid + 1) & 0xFFFF)
            sock.sendto(reply(wrong, name, "10.9.8.1"), peer)
        elif name == "wrongquestion.test":
            sock.sendto(reply(qid_bytes, "other.test", "10.9.8.2"), peer)
        elif name == "truncated.test":
            sock.sendto(reply(qid_bytes, name, "10.9.8.3")[:-2], peer)
        elif name == "badlabel.test":
            bad = bytearray(reply(qid_bytes, name, "10.9.8.4"))
            bad[12] = 63  # the first label claims more bytes than follow
            sock.sendto(bytes(bad[: 12 + 20]), peer)
        elif name == "wrongsource.test":
            other.sendto(reply(qid_bytes, name, "10.9.8.8"), peer)
        elif name == "empty.test":
            sock.sendto(b"", peer)
            time.sleep(0.05)
            sock.sendto(reply(qid_bytes, name, "10.9.8.5"), peer)
        # silent.test and the rest: no reply


if __name__ == "__main__":
    main()
