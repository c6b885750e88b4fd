#!/usr/bin/env python3
"""Writes the seed corpus: valid and nearly valid client dialogues.

Layout of each input: flag byte (bit 0 no-auth admitted, bit 1 method lists
read, bit 2 the client's bytes fed one at a time, bit 3 a client that is not
SOCKS5 passed on, bit 4 IPv6 requests read, bit 5 UDP ASSOCIATE read), user name and password as length byte + bytes, then the client bytes.
"""
import os
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)


def creds(user, password):
    return bytes([len(user)]) + user + bytes([len(password)]) + password


def login(user, password):
    return b"\x01" + creds(user, password)


def ipv4(a, port):
    return b"\x05\x01\x00\x01" + bytes(a) + port.to_bytes(2, "big")


def ipv6(a, port):
    return b"\x05\x01\x00\x04" + bytes(a) + port.to_bytes(2, "big")


def domain(name, port):
    return b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big")


U, P = b"alice", b"correct horse"
seeds = {
    "ipv4": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + ipv4([127, 0, 0, 1], 8080),
    "domain": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + domain(b"localhost", 80),
    "domain-empty": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + domain(b"", 443),
    "domain-255": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + domain(b"n" * 255, 1),
    "no-auth": b"\x01" + creds(U, P) + b"\x05\x01\x00" + domain(b"example.test", 8043),
    "no-auth-refused": b"\x00" + creds(U, P) + b"\x05\x01\x00" + ipv4([10, 0, 0, 1], 22),
    "method-list": b"\x03" + creds(U, P) + b"\x05\x03\x00\x01\x02" + login(U, P) + ipv4([192, 168, 0, 10], 443),
    "method-list-no-auth": b"\x03" + creds(U, P) + b"\x05\x02\x01\x00" + ipv4([0, 0, 0, 0], 0),
    "ipv6-request": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + b"\x05\x01\x00\x04" + bytes(18),
    "ipv6-accepted": b"\x10" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + ipv6(bytes(15) + b"\x01", 8080) + b"GET",
    "ipv6-accepted-mapped": b"\x15" + creds(U, P) + b"\x05\x01\x00" + ipv6(bytes(10) + b"\xff\xff\x0a\x00\x00\x01", 443),
    "udp-refused": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + b"\x05\x03\x00\x01" + bytes(6),
    "udp-relay-port": b"\x20" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + b"\x05\x03\x00\x01" + bytes(6),
    "udp-in-stream": b"\x24" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + b"\x05\x03\x00\x03\x1d" + b"udp-in-stream.tlsocks.invalid" + b"\x00\x01" + b"\x00\x0b\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35x",
    "bind-request": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, P) + b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50",
    "wrong-password": b"\x00" + creds(U, P) + b"\x05\x01\x02" + login(U, b"correct horsf") + ipv4([127, 0, 0, 1], 80),
    "byte-by-byte": b"\x07" + creds(U, P) + b"\x05\x02\x00\x02" + login(U, P) + domain(b"localhost", 80) + b"GET",
    "empty-password": b"\x04" + creds(U, P) + b"\x05\x01\x02" + b"\x01\x05alice\x00" + ipv4([127, 0, 0, 1], 80),
    "login-version-2": b"\x00" + creds(U, P) + b"\x05\x01\x02" + b"\x02" + creds(U, P),
    "long-credentials": b"\x00" + creds(b"u" * 255, b"p" * 255) + b"\x05\x01\x02" + login(b"u" * 255, b"p" * 255) + ipv4([127, 0, 0, 1], 65535),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
