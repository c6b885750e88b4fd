# Shared by the client recipe tests: free loopback ports, a loopback HTTP
# server, the proxy and stunnel, all started in the background and all
# stopped when the test script ends. Source it after setting TLSOCKS (the
# binary) and CERTS (a folder with server.crt, server.key and dh2048.pem).
set -euo pipefail

# Debian's interpreter: the one with python3-python-socks.
PY=/usr/bin/python3
# Upper bound for every background process, in case cleanup never runs.
LIFETIME=120

work=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Prints every log of this run, then the reason, and fails the test.
fail() {
  local log
  for log in "$work"/*.log; do
    [[ -e $log ]] || continue
    echo "---- ${log##*/}" >&2
    tail -n 40 "$log" >&2
  done
  echo "FAIL: $*" >&2
  exit 1
}

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_listening PORT PID
source "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"

# Starts a loopback HTTP server for the folder $work/www on ADDRESS
# (127.0.0.1 unless given; ::1 for IPv6); sets http_port.
start_http() {
  mkdir -p "$work/www"
  "$PY" - "$work/www" "${1:-127.0.0.1}" >"$work/http.port" 2>"$work/http.log" <<'PYEOF' &
import functools, http.server, socket, sys
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = Server((sys.argv[2], 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PYEOF
  local pid=$! i
  pids+=("$pid")
  for ((i = 0; i < 100; i++)); do
    [[ -s $work/http.port ]] && break
    sleep 0.1
  done
  http_port=$(head -n 1 "$work/http.port")
  [[ -n $http_port ]] || fail "the HTTP server did not start"
  wait_listening "$http_port" "$pid" || fail "the HTTP server does not listen"
}

# Writes SIZE random bytes to $work/www/NAME.
make_file() {
  head -c "$2" /dev/urandom >"$work/www/$1"
}

# Starts a server on a free loopback port: LAUNCH PORT starts it in the
# background (logging to $work/NAME.log), and when it does not come up
# because another process took the port in between (its log says CLASH), it
# is tried again with another. Sets listening_port.
start_on_free_port() {
  local name=$1 clash=$2 launch=$3 attempt port
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    "$launch" "$port"
    pids+=("$!")
    if wait_listening "$port" "$!"; then
      listening_port=$port
      return 0
    fi
    grep -qi "$clash" "$work/$name.log" || fail "$name did not start"
  done
  fail "found no free port for $name"
}

# Starts the proxy on a free loopback port with the user name alice and the
# password in $work/password, plus the given options; sets proxy_port.
# Trace lines go to $work/proxy.log.
proxy_user=alice
proxy_password='correct horse'
start_proxy() {
  printf '%s\n' "$proxy_password" >"$work/password"
  proxy_options=("$@")
  start_on_free_port proxy '^Exception: bind:' launch_proxy
  proxy_port=$listening_port
}
launch_proxy() {
  # The proxy is killed, never stopped, so a leak report would be noise.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout "$LIFETIME" "$TLSOCKS" --listen "127.0.0.1:$1" \
    --cert "$CERTS/server.crt" --key "$CERTS/server.key" --dh "$CERTS/dh2048.pem" \
    --user "$proxy_user" --password-file "$work/password" "${proxy_options[@]}" \
    >"$work/proxy.log" 2>&1 &
}

# Starts stunnel as a TLS client: plain connections to 127.0.0.1:stunnel_port
# are carried over TLS to the proxy, whose certificate is checked against
# the test certificate and the name localhost. Lines in stunnel_lines, if
# set, go into its section too (a client certificate: cert = and key =).
# Sets stunnel_port.
start_stunnel() {
  start_on_free_port stunnel 'address already in use' launch_stunnel
  stunnel_port=$listening_port
}
launch_stunnel() {
  cat >"$work/stunnel.conf" <<CONF
foreground = yes
pid =
debug = notice
[tlsocks]
client = yes
accept = 127.0.0.1:$1
connect = 127.0.0.1:$proxy_port
verifyChain = yes
CAfile = $CERTS/server.crt
checkHost = localhost
${stunnel_lines:-}
CONF
  timeout "$LIFETIME" stunnel "$work/stunnel.conf" >"$work/stunnel.log" 2>&1 &
}

# curl fetches the file blob of the HTTP server by name, through the SOCKS5
# server on 127.0.0.1:PORT, with any further curl options, into
# $work/fetched; sets curl_status. With target_host set (an address, [::1]
# for IPv6) curl asks for that address, which it sends as it is (--socks5)
# instead of the name localhost.
curl_through() {
  local port=$1
  shift
  local proxy_kind=--socks5-hostname
  [[ -n ${target_host:-} ]] && proxy_kind=--socks5
  set +e
  timeout 60 curl --silent --show-error --max-time 50 "$proxy_kind" "127.0.0.1:$port" "$@" \
    --output "$work/fetched" "http://${target_host:-localhost}:${target_port:-$http_port}/blob" 2>"$work/curl.log"
  curl_status=$?
  set -e
}

# Asserts that the proxy wrote LINE as a whole trace line (or did not, with !).
expect_trace() {
  if [[ $1 == '!' ]]; then
    ! grep -qxF "$2" "$work/proxy.log" || fail "the proxy traced '$2'"
  else
    grep -qxF "$1" "$work/proxy.log" || fail "the proxy did not trace '$1'"
  fi
}

# Waits up to 5 s for the proxy to trace LINE COUNT times: a session's last
# lines may still be on their way when the client has already finished.
wait_trace_count() {
  local line=$1 count=$2 i
  for ((i = 0; i < 50; i++)); do
    (($(grep -cxF "$line" "$work/proxy.log" || true) >= count)) && return 0
    sleep 0.1
  done
  fail "the proxy traced '$line' fewer than $count times"
}

# Starts the loopback DNS server (tests/clients/dns.py), which answers any A
# query with ADDRESS; its queries go to $work/dns.log. Sets dns_port.
start_dns() {
  "$PY" "$(dirname "${BASH_SOURCE[0]}")/dns.py" "$1" "$LIFETIME" >"$work/dns.log" 2>&1 &
  pids+=("$!")
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s $work/dns.log ]] && break
    sleep 0.05
  done
  dns_port=$(head -n 1 "$work/dns.log")
  [[ $dns_port =~ ^[0-9]+$ ]] || fail "the DNS server did not start"
}

# Starts tlsocks-connect ($CONNECT) on a free loopback port, logging in to
# the proxy as the test user; sets connect_port. Lines go to $work/connect.log.
start_connect() {
  start_on_free_port connect '^Exception: bind:' launch_plain_connect
  connect_port=$listening_port
}
launch_plain_connect() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout "$LIFETIME" env TLSOCKS_USER="$proxy_user" "$CONNECT" --listen "127.0.0.1:$1" \
    --server "127.0.0.1:$proxy_port" --ca "$CERTS/server.crt" --server-name localhost \
    --password-file "$work/password" >"$work/connect.log" 2>&1 &
}
