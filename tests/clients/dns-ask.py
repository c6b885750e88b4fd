"""A SOCKS5 UDP client of the standard library alone, as RFC 1928 has it:
it asks the SOCKS5 server on 127.0.0.1:PROXY_PORT for UDP ASSOCIATE naming
the address and port it sends from, then asks the DNS server on
127.0.0.1:DNS_PORT (tests/clients/dns.py) for QUERIES A records through
the relay the reply names, and checks each answer byte for byte: the
relay's header naming the DNS server, then dns.py's reply with ADDRESS.
With CERT it reaches the server over TLS (certificate checked against CERT
and the name localhost) and logs in as USER with the password in
PASSWORD_FILE; without, it offers no authentication (tlsocks-connect).
  dns-ask.py PROXY_PORT DNS_PORT ADDRESS QUERIES [CERT USER PASSWORD_FILE]
Prints "relay HOST:PORT", then "answer N ok" for each; a refused request
prints "refused: reply N" and exits 2, anything else exits 1."""
import os
import socket
import ssl
import struct
import sys

proxy_port, dns_port, queries = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[4])
address = socket.inet_aton(sys.argv[3])
cert, user, password_file = (sys.argv[5:8] + [None] * 3)[:3]
TIMEOUT = 5


def exact(stream, size):
    data = b""
    while len(data) < size:
        more = stream.recv(size - len(data))
        if not more:
            sys.exit(f"the server closed the connection after {data.hex() or 'nothing'}")
        data += more
    return data


port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
port.bind(("127.0.0.1", 0))
port.settimeout(TIMEOUT)
stream = socket.create_connection(("127.0.0.1", proxy_port), timeout=TIMEOUT)
if cert:
    stream = ssl.create_default_context(cafile=cert).wrap_socket(stream, server_hostname="localhost")
    stream.sendall(b"\x05\x01\x02")
    if exact(stream, 2) != b"\x05\x02":
        sys.exit("the server did not choose user name/password")
    name, secret = user.encode(), open(password_file, "rb").read().rstrip(b"\n")
    stream.sendall(bytes([1, len(name)]) + name + bytes([len(secret)]) + secret)
    if exact(stream, 2) != b"\x01\x00":
        sys.exit("the login was refused")
else:
    stream.sendall(b"\x05\x01\x00")
    if exact(stream, 2) != b"\x05\x00":
        sys.exit("the server did not choose no authentication")

# UDP ASSOCIATE names where the datagrams will come from.
source = port.getsockname()
stream.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(source[0]) + struct.pack("!H", source[1]))
version, reply, _, kind = exact(stream, 4)
if version != 5:
    sys.exit(f"not a SOCKS5 reply: version {version}")
if reply != 0:
    print(f"refused: reply {reply}", flush=True)
    sys.exit(2)
if kind != 1:
    sys.exit(f"the relay is named with address type {kind}")
relay = (socket.inet_ntoa(exact(stream, 4)), struct.unpack("!H", exact(stream, 2))[0])
print(f"relay {relay[0]}:{relay[1]}", flush=True)

header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", dns_port)
for n in range(1, queries + 1):
    question = bytes([4]) + b"name" + bytes([4]) + b"test" + b"\x00" + struct.pack("!HH", 1, 1)
    ident = os.urandom(2)
    port.sendto(header + ident + struct.pack("!HHHHH", 0x0100, 1, 0, 0, 0) + question, relay)
    expected = header + ident + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + question
    expected += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address
    try:
        answer, sender = port.recvfrom(65535)
    except socket.timeout:
        sys.exit(f"no answer to query {n} within {TIMEOUT} s")
    if sender != relay:
        sys.exit(f"answer {n} came from {sender}, not the relay {relay}")
    if answer != expected:
        sys.exit(f"answer {n} differs:\n  got      {answer.hex()}\n  expected {expected.hex()}")
    print(f"answer {n} ok", flush=True)
stream.close()
