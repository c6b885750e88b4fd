#!/usr/bin/env python3
"""Hanging name lookups against one tlsocks process.

    lookups.py measure --tlsocks BIN --certs DIR [--hanging N] [--tries N]
    lookups.py storm   --tlsocks BIN --certs DIR [--rounds N] [--hanging N] [--rss-bound-kb K]

Starts its own loopback name server, which answers A 127.0.0.1 for
resolves.test, never answers hang-N.test and says NXDOMAIN to anything else,
an echo server, and tlsocks with --name-server pointing at that name server.
No query ever leaves 127.0.0.1.

measure: N sessions log in; their RSS and the proxy's threads are read; then
each asks for a hang-N.test name, and with all of them hanging, the latency of
a CONNECT to "localhost" and to resolves.test (from the request to the reply,
on a logged-in session) is taken --tries times each, as it was before they
hung. Prints the figures; fails only when something does not work.

storm: rounds of N hanging lookups from sessions of which half give up at
once, with good clients by name and bad names beside them. Passes when every
good client is served within 3 s while the lookups hang, every hanging
session ends after the resolver's timeout with its error line, sessions
created == destroyed, the proxy's descriptors are back at their level and its
RSS within the bound after the warm-up round, and no sanitizer report appears.
"""

import argparse
import asyncio
import os
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time

USER = "bench-user"
PASSWORD = "bench-password-0123456789"
GOOD_LIMIT = 3.0  # seconds a good client may wait, far below the resolver's 9-s timeout


class NameServer(asyncio.DatagramProtocol):
    """resolves.test -> 127.0.0.1; hang-N.test: silence; anything else: NXDOMAIN."""

    def __init__(self):
        self.hanging = set()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 12 or data[2] & 0x80:
            return
        labels, pos = [], 12
        while pos < len(data) and data[pos] != 0:
            length = data[pos]
            if length & 0xC0 or pos + 1 + length > len(data):
                return
            labels.append(data[pos + 1:pos + 1 + length].decode("ascii", "replace").lower())
            pos += 1 + length
        if pos + 5 > len(data):
            return
        name = ".".join(labels)
        qtype = struct.unpack("!H", data[pos + 1:pos + 3])[0]
        question = data[12:pos + 5]
        if name.startswith("hang-") and name.endswith(".test"):
            self.hanging.add(name)
            return
        answers = []
        if name == "resolves.test":
            rcode = 0
            if qtype == 1:
                answers.append(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([127, 0, 0, 1]))
        else:
            rcode = 3
        header = data[:2] + bytes([0x84 | (data[2] & 0x79), 0x80 | rcode]) + struct.pack("!HHHH", 1, len(answers), 0, 0)
        self.transport.sendto(header + question + b"".join(answers), addr)


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


def connect_request(name, port):
    raw = name.encode()
    return bytes([5, 1, 0, 3, len(raw)]) + raw + struct.pack("!H", port)


def login():
    return bytes([5, 1, 2, 1, len(USER)]) + USER.encode() + bytes([len(PASSWORD)]) + PASSWORD.encode()


class Session:
    """A TLS client that has logged in and may send one CONNECT request."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port, tls):
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=tls), 30)
        writer.write(login())
        if await asyncio.wait_for(reader.readexactly(4), 30) != bytes([5, 2, 1, 0]):
            raise RuntimeError("login refused")
        return cls(reader, writer)

    async def request(self, name, port):
        self.writer.write(connect_request(name, port))
        await self.writer.drain()

    async def connect(self, name, port, limit):
        """Seconds from the request to the success reply; raises on anything else."""
        request = connect_request(name, port)
        start = time.perf_counter()
        self.writer.write(request)
        reply = await asyncio.wait_for(self.reader.readexactly(len(request)), limit)
        elapsed = time.perf_counter() - start
        if reply != request[:1] + b"\x00" + request[2:]:
            raise RuntimeError(f"unexpected reply for {name}")
        self.writer.write(b"ping")
        if await asyncio.wait_for(self.reader.readexactly(4), limit) != b"ping":
            raise RuntimeError(f"no echo through {name}")
        return elapsed

    async def closed_without_reply(self, limit):
        try:
            return await asyncio.wait_for(self.reader.read(1), limit) == b""
        except (ConnectionError, ssl.SSLError, OSError):
            return True

    def close(self):
        self.writer.transport.abort()


async def open_many(port, tls, count):
    gate = asyncio.Semaphore(64)

    async def one():
        async with gate:
            return await Session.open(port, tls)

    return await asyncio.gather(*(one() for _ in range(count)))


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0]), len(os.listdir(f"/proc/{pid}/fd"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    needle = f":{port:04X} 00000000:0000 0A"
    with open("/proc/net/tcp") as table:
        return any(needle in line for line in table)


class Proxy:
    def __init__(self, args, dns_port, work):
        self.port = free_port()
        self.work = work
        self.out = open(os.path.join(work, "proxy.out"), "w+")
        self.err = open(os.path.join(work, "proxy.err"), "w+")
        env = dict(os.environ, TLSOCKS_USER=USER, TLSOCKS_PASSWORD=PASSWORD,
                   ASAN_OPTIONS=f"log_path={work}/asan:quarantine_size_mb=8:detect_leaks=1:halt_on_error=1",
                   UBSAN_OPTIONS=f"log_path={work}/ubsan:print_stacktrace=1:halt_on_error=1")
        self.process = subprocess.Popen(
            [args.tlsocks, "--listen", f"127.0.0.1:{self.port}", "--name-server", f"127.0.0.1:{dns_port}",
             "--cert", f"{args.certs}/server.crt", "--key", f"{args.certs}/server.key",
             "--dh", f"{args.certs}/dh2048.pem"],
            stdout=self.out, stderr=self.err, env=env)
        for _ in range(100):
            if listening(self.port):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.err.seek(0)
        raise RuntimeError("tlsocks did not start: " + self.err.read())

    def count(self, line):
        self.out.flush()
        with open(self.out.name) as trace:
            return sum(1 for l in trace if l.rstrip("\n") == line)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)

    def sanitizer_reports(self):
        texts = []
        for name in os.listdir(self.work):
            if name.startswith(("asan", "ubsan")) or name == "proxy.err":
                with open(os.path.join(self.work, name), errors="replace") as f:
                    texts.append(f.read())
        markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: ")
        return [line for text in texts for line in text.splitlines() if any(m in line for m in markers)]


async def wait_until(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        await asyncio.sleep(0.05)
    return condition()


def ms(values):
    return f"median {statistics.median(values) * 1000:.2f} ms, max {max(values) * 1000:.2f} ms"


async def connect_times(port, tls, name, echo_port, tries):
    times = []
    for _ in range(tries):
        session = await Session.open(port, tls)
        times.append(await session.connect(name, echo_port, GOOD_LIMIT))
        session.close()
    return times


async def measure(args, proxy, dns, tls, echo_port):
    pid = proxy.process.pid
    baseline = {name: await connect_times(proxy.port, tls, name, echo_port, args.tries)
                for name in ("localhost", "resolves.test")}
    rss0, threads0, _ = proc_status(pid)
    sessions = await open_many(proxy.port, tls, args.hanging)
    await asyncio.sleep(0.5)
    rss1, threads1, _ = proc_status(pid)
    started = time.monotonic()
    for i, session in enumerate(sessions):
        await session.request(f"hang-{i}.test", 80)
    if not await wait_until(lambda: len(dns.hanging) >= args.hanging, 5):
        raise RuntimeError(f"only {len(dns.hanging)} lookups reached the name server")
    await asyncio.sleep(0.3)
    rss2, threads2, _ = proc_status(pid)
    hanging = {name: await connect_times(proxy.port, tls, name, echo_port, args.tries)
               for name in ("localhost", "resolves.test")}
    elapsed = time.monotonic() - started
    ended = proxy.count("Host not found (non-authoritative), try again later")
    print(f"lookups hanging: {len(dns.hanging)} (none ended while measuring: {ended == 0}, "
          f"{elapsed:.1f} s after the first)")
    for name in ("localhost", "resolves.test"):
        print(f"CONNECT {name}: none hanging {ms(baseline[name])}; {args.hanging} hanging {ms(hanging[name])}")
    print(f"RSS: {rss0} KiB; {args.hanging} sessions logged in {rss1} KiB "
          f"({(rss1 - rss0) / args.hanging:.1f} KiB each); their lookups hanging {rss2} KiB "
          f"({(rss2 - rss1) * 1024 / args.hanging:.0f} bytes per hanging lookup)")
    print(f"threads: {threads0} before, {threads1} with the sessions, {threads2} with the lookups hanging")
    for session in sessions:
        session.close()
    return ended == 0


async def storm_round(args, proxy, dns, tls, echo_port, first):
    """One round; returns a list of failures."""
    failures = []
    sessions = await open_many(proxy.port, tls, args.hanging)
    for i, session in enumerate(sessions):
        await session.request(f"hang-{first + i}.test", 80)
    # Half give up at once: their sessions wait for the lookup all the same.
    quitters, waiters = sessions[::2], sessions[1::2]
    for session in quitters:
        session.close()
    if not await wait_until(lambda: len(dns.hanging) >= first + args.hanging, 10):
        failures.append(f"only {len(dns.hanging) - first} of {args.hanging} lookups reached the name server")

    async def good(name):
        try:
            session = await Session.open(proxy.port, tls)
            await session.connect(name, echo_port, GOOD_LIMIT)
            session.close()
        except Exception as e:  # noqa: BLE001 - any failure of a good client is reported
            failures.append(f"good client by {name}: {type(e).__name__} {e}")

    async def bad(name):
        session = await Session.open(proxy.port, tls)
        await session.request(name, 80)
        if not await session.closed_without_reply(GOOD_LIMIT):
            failures.append(f"{name} answered")
        session.close()

    await asyncio.gather(*(good(n) for n in ["localhost", "resolves.test"] * 25),
                         *(bad(n) for n in ["nowhere.invalid", "x" * 250 + ".test"] * 5))
    # Every hanging session ends at the resolver's timeout, closed without a reply.
    closed = await asyncio.gather(*(s.closed_without_reply(20) for s in waiters))
    if not all(closed):
        failures.append(f"{closed.count(False)} hanging sessions still open after 20 s")
    for session in waiters:
        session.close()
    return failures


async def storm(args, proxy, dns, tls, echo_port):
    pid = proxy.process.pid
    failures, levels = [], []
    for r in range(args.rounds):
        failures += await storm_round(args, proxy, dns, tls, echo_port, r * args.hanging)
        expected = (r + 1) * args.hanging
        if not await wait_until(lambda: proxy.count("ProxySession Create") == proxy.count("ProxySession Destroy"), 20):
            failures.append("sessions created != destroyed")
        ended = "Host not found (non-authoritative), try again later"
        await wait_until(lambda: proxy.count(ended) >= expected, 5)
        timed_out = proxy.count(ended)
        if timed_out != expected:
            failures.append(f"{timed_out} lookups ended with 'try again later', expected {expected}")
        await asyncio.sleep(0.5)
        rss, threads, fds = proc_status(pid)
        levels.append((rss, fds))
        print(f"round {r + 1}: RSS {rss} KiB, {fds} descriptors, {threads} threads, "
              f"{proxy.count('ProxySession Create')} sessions")
    if len(levels) > 1:
        warm_rss, warm_fds = levels[0]
        for rss, fds in levels[1:]:
            if rss > warm_rss + args.rss_bound_kb:
                failures.append(f"RSS grew from {warm_rss} to {rss} KiB after the warm-up round")
            if fds != warm_fds:
                failures.append(f"descriptors {warm_fds} after the warm-up round, {fds} later")
    return failures


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["measure", "storm"])
    parser.add_argument("--tlsocks", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--hanging", type=int, default=None)
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rss-bound-kb", type=int, default=4096)
    args = parser.parse_args()
    if args.hanging is None:
        args.hanging = 1000 if args.mode == "measure" else 200

    loop = asyncio.get_running_loop()
    # Room for a burst of two thousand queries (A and AAAA per lookup).
    dns_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for option in (getattr(socket, "SO_RCVBUFFORCE", 33), socket.SO_RCVBUF):
        try:
            dns_socket.setsockopt(socket.SOL_SOCKET, option, 8 << 20)
            break
        except OSError:
            pass
    dns_socket.bind(("127.0.0.1", 0))
    transport, dns = await loop.create_datagram_endpoint(NameServer, sock=dns_socket)
    dns_port = transport.get_extra_info("sockname")[1]
    echo_server = await asyncio.start_server(echo, "127.0.0.1", 0)
    echo_port = echo_server.sockets[0].getsockname()[1]
    tls = ssl.create_default_context()
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE

    with tempfile.TemporaryDirectory(prefix="tlsocks-lookups.") as work:
        proxy = Proxy(args, dns_port, work)
        try:
            if args.mode == "measure":
                ok = await measure(args, proxy, dns, tls, echo_port)
                failures = [] if ok else ["a hanging lookup ended while measuring"]
            else:
                failures = await storm(args, proxy, dns, tls, echo_port)
            if proxy.process.poll() is not None:
                failures.append("tlsocks is no longer running")
        finally:
            proxy.stop()
        failures += proxy.sanitizer_reports()
    transport.close()
    echo_server.close()
    for failure in failures[:20]:
        print("FAIL:", failure)
    print("lookups", args.mode + ":", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
