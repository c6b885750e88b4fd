"""A loopback DNS server for the UDP client tests: it answers every query
over UDP on 127.0.0.1 with its ID and question echoed and, for an A query,
one fixed address; it logs one line per query and ends after LIFETIME
seconds.
  dns.py ADDRESS LIFETIME
Prints its port on the first line."""
import socket
import struct
import sys
import time

address, lifetime = socket.inet_aton(sys.argv[1]), float(sys.argv[2])
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 0))
print(server.getsockname()[1], flush=True)
deadline = time.monotonic() + lifetime
while (left := deadline - time.monotonic()) > 0:
    server.settimeout(left)
    try:
        query, sender = server.recvfrom(4096)
    except socket.timeout:
        break
    # The question: its labels up to the empty one, then QTYPE and QCLASS.
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 5
    if len(query) < 12 or end > len(query):
        print(f"malformed query from {sender}", flush=True)
        continue
    question = query[12:end]
    qtype, qclass = struct.unpack("!HH", question[-4:])
    answers = qtype == 1 and qclass == 1
    # ID, flags (response, recursion desired and available), one question,
    # the answers, no other records.
    reply = query[:2] + struct.pack("!HHHHH", 0x8180, 1, int(answers), 0, 0) + question
    if answers:
        # The name as a pointer to the question's, class IN, TTL 60 s.
        reply += struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address
    # Logged first: whoever has the answer finds its query in the log.
    print(f"query type {qtype} from {sender[0]}:{sender[1]}", flush=True)
    server.sendto(reply, sender)
