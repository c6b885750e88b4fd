#!/usr/bin/env bash
# Installs what running needs, builds tlsocks and tlsocks-connect in
# build-demo/, makes a throw-away certificate, key and DH parameters in
# ./demo if none exist, and runs the proxy there on 127.0.0.1:8043 with
# method lists accepted, as most clients send them. Before it serves it
# prints how to try it: tlsocks-connect against it, curl and a browser
# through that, and a Python client that speaks TLS itself. The credentials
# come from TLSOCKS_USER and TLSOCKS_PASSWORD; further proxy options are
# passed through (a later --listen wins).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh run
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLSOCKS_TESTS=OFF -DTLSOCKS_BENCH=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target tlsocks tlsocks-connect
scripts/make-demo-certs.sh demo

listen=127.0.0.1:8043
for ((i = 1; i <= $#; ++i)); do
  [[ ${!i} == --listen ]] && { j=$((i + 1)); listen=${!j}; }
  [[ ${!i} == --listen=* ]] && listen=${!i#--listen=}
done
host=${listen%:*}
host=${host#[}
host=${host%]}
port=${listen##*:}
# Clients reach a proxy that listens on every IPv4 address at the one the
# certificate names.
[[ $host == 0.0.0.0 ]] && host=127.0.0.1
server=$host:$port
[[ $host == *:* ]] && server=[$host]:$port
user=${TLSOCKS_USER:-USER}
# Printed on standard error: standard output is the proxy's trace.
cat >&2 <<INFO

tlsocks listens on $listen (TLS, then SOCKS5 with user name and password).
Clients must trust the throw-away certificate $root/demo/server.crt.

Try it: from another terminal, start tlsocks-connect, the local end for programs
that speak plain SOCKS5 (it asks for the password, then listens on 127.0.0.1:1080):

$root/build-demo/tlsocks-connect --ca $root/demo/server.crt --server $server --user $user

then, from a third terminal, fetch a page through it:

curl --socks5-hostname 127.0.0.1:1080 http://example.org/

or set a browser's proxy to SOCKS5 host 127.0.0.1, port 1080, with DNS through
the proxy (Firefox: Settings, Network Settings, Manual proxy configuration, SOCKS v5,
"Proxy DNS when using SOCKS v5"; Chromium: --proxy-server=socks5://127.0.0.1:1080).

Or, with a client that speaks TLS itself, without tlsocks-connect (needs: apt-get
install python3-python-socks; it asks for the password and prints
http://example.org/ fetched through the proxy):

/usr/bin/python3 -c 'import getpass, ssl, sys; from python_socks import ProxyType; from python_socks.sync.v2 import Proxy; tls = ssl.create_default_context(cafile="$root/demo/server.crt"); proxy = Proxy.create(ProxyType.SOCKS5, "$host", $port, username="$user", password=getpass.getpass("password for $user: "), proxy_ssl=tls); stream = proxy.connect(dest_host="example.org", dest_port=80, timeout=30); stream.write_all(b"GET / HTTP/1.0\r\nHost: example.org\r\n\r\n"); [sys.stdout.buffer.write(data) for data in iter(stream.read, b"")]'

Further options given to this script are passed to tlsocks (tlsocks --help lists them).
The trace of each session follows; stop with Ctrl-C.

INFO
cd demo
exec ../build-demo/tlsocks --listen 127.0.0.1:8043 --accept-method-lists --relay-buffer 65536 "$@"
