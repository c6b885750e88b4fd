"""Clients of tlsocks instances behind a load balancer: TLS with the test
certificate checked, then SOCKS5 as raw bytes, fetching one file over
HTTP/1.0 from a loopback server. Every line printed names the session by its
own source port, which is what the instance's access log must show.

    lbclient.py fetch LB_PORT CA USER PASSWORD HTTP_PORT FILE COUNT
        COUNT sessions one after the other; "ok PORT" or "fail PORT why" each
    lbclient.py hold LB_PORT CA USER PASSWORD HTTP_PORT FILE COUNT TRIGGER
        opens COUNT sessions up to the relay and prints "open PORT" for each,
        then "ready"; once the file TRIGGER exists (at most 60 s later) each
        session asks for the file: "ok PORT" when all of it arrives, "ended
        PORT" when the connection ends before the answer's first byte,
        "fail PORT why" otherwise
    lbclient.py status SOCKET BACKEND SERVER [FIELD]
        the server's state on HAProxy's stats socket (UP, DOWN, ...), or
        another field of its "show stat" line (wretr, wredis, ...)
    lbclient.py admin SOCKET COMMAND...
        one command on HAProxy's stats socket; prints the answer

Every socket operation gives up after 10 s; the exit status is 0 when every
session said ok (hold: ok or ended).
"""
import os
import socket
import ssl
import struct
import sys
import time

TIMEOUT = 10


class Session:
    def __init__(self, lb_port, ca, user, password, http_port):
        raw = socket.create_connection(('127.0.0.1', int(lb_port)), timeout=TIMEOUT)
        self.port = raw.getsockname()[1]
        context = ssl.create_default_context(cafile=ca)
        self.tls = context.wrap_socket(raw, server_hostname='localhost')
        self.tls.settimeout(TIMEOUT)
        user, password = user.encode(), password.encode()
        request = bytes([5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack('>H', int(http_port))
        self.tls.sendall(bytes([5, 1, 2]) + bytes([1, len(user)]) + user + bytes([len(password)]) +
                         password + request)
        answer = self.read_exact(4 + len(request))
        expected = bytes([5, 2, 1, 0]) + bytes([5, 0]) + request[2:]
        if answer != expected:
            raise RuntimeError('dialogue answered {!r}'.format(answer))

    def read_exact(self, size):
        data = b''
        while len(data) < size:
            chunk = self.tls.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def fetch(self, expected):
        """The body of GET /blob, or None when the connection ended before
        the answer's first byte."""
        self.tls.sendall(b'GET /blob HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
        response = b''
        while True:
            chunk = self.tls.recv(65536)
            if not chunk:
                break
            response += chunk
        if not response:
            return None
        head, _, body = response.partition(b'\r\n\r\n')
        if b' 200 ' not in head.split(b'\r\n', 1)[0]:
            raise RuntimeError('answered {!r}'.format(head[:60]))
        if body != expected:
            raise RuntimeError('body of {} bytes differs'.format(len(body)))
        return body

    def close(self):
        try:
            self.tls.close()
        except OSError:
            pass


def fetch(args):
    lb_port, ca, user, password, http_port, path, count = args
    expected = open(path, 'rb').read()
    good = True
    for _ in range(int(count)):
        port = 0
        try:
            session = Session(lb_port, ca, user, password, http_port)
            port = session.port
            if session.fetch(expected) is None:
                raise RuntimeError('ended')
            session.close()
            print('ok', port, flush=True)
        except (OSError, RuntimeError, ssl.SSLError) as error:
            print('fail', port, str(error).replace('\n', ' '), flush=True)
            good = False
    return 0 if good else 1


def hold(args):
    lb_port, ca, user, password, http_port, path, count, trigger = args
    expected = open(path, 'rb').read()
    sessions = []
    for _ in range(int(count)):
        sessions.append(Session(lb_port, ca, user, password, http_port))
        print('open', sessions[-1].port, flush=True)
    print('ready', flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(trigger):
        if time.monotonic() > deadline:
            print('fail 0 no trigger', flush=True)
            return 1
        time.sleep(0.05)
    good = True
    for session in sessions:
        try:
            body = session.fetch(expected)
            print('ended' if body is None else 'ok', session.port, flush=True)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError):
            print('ended', session.port, flush=True)
        except (OSError, RuntimeError, ssl.SSLError) as error:
            print('fail', session.port, str(error).replace('\n', ' '), flush=True)
            good = False
        session.close()
    return 0 if good else 1


def ask(path, command):
    with socket.socket(socket.AF_UNIX) as stats:
        stats.settimeout(TIMEOUT)
        stats.connect(path)
        stats.sendall(command.encode() + b'\n')
        text = b''
        while True:
            chunk = stats.recv(65536)
            if not chunk:
                break
            text += chunk
    return text.decode()


def admin(args):
    print(ask(args[0], ' '.join(args[1:])), end='')
    return 0


def status(args):
    path, backend, server = args[:3]
    field = args[3] if len(args) > 3 else 'status'
    lines = ask(path, 'show stat').splitlines()
    columns = lines[0].lstrip('# ').split(',')
    for line in lines[1:]:
        fields = dict(zip(columns, line.split(',')))
        if fields.get('pxname') == backend and fields.get('svname') == server:
            print(fields[field])
            return 0
    return 1


if __name__ == '__main__':
    mode = sys.argv[1]
    sys.exit({'fetch': fetch, 'hold': hold, 'status': status, 'admin': admin}[mode](sys.argv[2:]))
