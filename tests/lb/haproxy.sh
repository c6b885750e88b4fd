#!/usr/bin/env bash
# Debian's HAProxy in TCP mode on loopback in front of three tlsocks
# instances with --proxy-protocol: round robin, send-proxy-v2, health checks
# every 200 ms that carry a PROXY header of their own (LOCAL). Clients fetch a
# file from a loopback HTTP server through it; one instance is ended
# mid-run. Passes when
#   - sessions are spread over all three instances, and each instance's
#     access log shows every client by the source port of the client's own
#     socket (not HAProxy's);
#   - the sessions open on the ended instance end, those on the two others
#     go on and fetch the file whole;
#   - every new session succeeds, on one of the two others: right after the
#     end, before the health check has noticed (HAProxy's connect is refused,
#     and `retries` with `option redispatch 1` sends the next attempt to the
#     next server), and once the check has marked the instance down.
#
#   haproxy.sh TLSOCKS CERT_DIR
TLSOCKS=$1 CERTS=$2
source "$(dirname "$0")/../clients/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
command -v haproxy >/dev/null || fail "haproxy is not installed (scripts/install-deps.sh test)"

client() {
  timeout 90 "$PY" "$here/lbclient.py" "$1" "$lb_port" "$CERTS/server.crt" "$proxy_user" "$proxy_password" \
    "$http_port" "$work/www/blob" "${@:2}"
}

start_http
make_file blob 300000
printf '%s\n' "$proxy_password" >"$work/password"

# Three instances, each with a port and an access log of its own.
instance_ports=()
instance_pids=()
for n in 1 2 3; do
  launch_instance() {
    # Ended from outside, never stopped: a leak report would be noise.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      timeout "$LIFETIME" "$TLSOCKS" --listen "127.0.0.1:$1" \
      --cert "$CERTS/server.crt" --key "$CERTS/server.key" --dh "$CERTS/dh2048.pem" \
      --user "$proxy_user" --password-file "$work/password" \
      --proxy-protocol --access-log "$work/access$n.txt" >"$work/tlsocks$n.log" 2>&1 &
  }
  start_on_free_port "tlsocks$n" '^Exception: bind:' launch_instance
  instance_ports+=("$listening_port")
  instance_pids+=("${pids[-1]}")
done

launch_haproxy() {
  cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 1000
  stats socket $work/haproxy.sock mode 600 level admin

defaults
  mode tcp
  # On loopback a connect is refused or made at once. A refused one is
  # tried again after min(timeout connect, 1 s); each retry goes to the
  # next server (redispatch 1), so a connection sent to an instance that
  # has just ended, before its health check says so, reaches another.
  timeout connect 500ms
  timeout client 30s
  timeout server 30s
  timeout check 500ms
  retries 3
  option redispatch 1

frontend tlsocks
  bind 127.0.0.1:$1
  default_backend instances

backend instances
  balance roundrobin
  server one 127.0.0.1:${instance_ports[0]} send-proxy-v2 check check-send-proxy inter 200ms fall 1 rise 2
  server two 127.0.0.1:${instance_ports[1]} send-proxy-v2 check check-send-proxy inter 200ms fall 1 rise 2
  server three 127.0.0.1:${instance_ports[2]} send-proxy-v2 check check-send-proxy inter 200ms fall 1 rise 2
CONF
  timeout "$LIFETIME" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
}
start_on_free_port haproxy 'cannot bind socket' launch_haproxy
lb_port=$listening_port

# wait_state SERVER STATE: at most 10 s until HAProxy reports the state.
wait_state() {
  local i state=
  for ((i = 0; i < 100; i++)); do
    state=$("$PY" "$here/lbclient.py" status "$work/haproxy.sock" instances "$1" 2>/dev/null || true)
    [[ $state == "$2" ]] && return 0
    sleep 0.1
  done
  fail "HAProxy reports server $1 as '$state', not $2"
}
for server in one two three; do wait_state "$server" UP; done

# The ports of the sessions a client run reports with WORD (ok, ended).
ports() { awk -v word="$2" '$1 == word { print $2 }' "$work/$1.out"; }

# instance_of PORT: the instance whose access log has the session of this
# client port (waiting up to 5 s for its line), or nothing.
instance_of() {
  local i n
  for ((i = 0; i < 50; i++)); do
    for n in 1 2 3; do
      grep -q " client=127\.0\.0\.1:$1 .*outcome=closed:" "$work/access$n.txt" 2>/dev/null && { echo "$n"; return; }
    done
    sleep 0.1
  done
}

# All three serve; each access log names the clients by their own ports.
client fetch 6 >"$work/before.out" || fail "a session failed with all instances up: $(cat "$work/before.out")"
declare -A served=()
for port in $(ports before ok); do
  n=$(instance_of "$port")
  [[ -n $n ]] || fail "no access log shows client port $port"
  served[$n]=$((${served[$n]:-0} + 1))
done
((${#served[@]} == 3)) || fail "the sessions did not reach all three instances: ${!served[*]}"

stat() { "$PY" "$here/lbclient.py" status "$work/haproxy.sock" instances "$1" "$2" 2>/dev/null || true; }

# Sessions open on every instance, up to the relay; then instance two ends.
# Its health check is paused meanwhile, so that HAProxy still takes it for
# up when the next sessions come, as it would between two checks.
client hold 6 "$work/go" >"$work/held.out" &
hold_pid=$!
for ((i = 0; i < 300; i++)); do
  grep -qx ready "$work/held.out" && break
  kill -0 "$hold_pid" 2>/dev/null || fail "the held sessions did not open: $(cat "$work/held.out")"
  sleep 0.1
done
grep -qx ready "$work/held.out" || fail "the held sessions did not open in time"
"$PY" "$here/lbclient.py" admin "$work/haproxy.sock" disable health instances/two >/dev/null ||
  fail "could not pause the health check"
kill -TERM "${instance_pids[1]}"
for ((i = 0; i < 100; i++)); do
  kill -0 "${instance_pids[1]}" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "${instance_pids[1]}" 2>/dev/null || fail "instance two did not end"

# At once, before the health check has noticed: new sessions succeed, those
# that HAProxy sends to instance two by a retry on the next server.
client fetch 6 >"$work/right-after.out" ||
  fail "a session failed right after the end: $(cat "$work/right-after.out")"
# ("no check": paused, and still taken for up.)
[[ $(stat two status) == "no check" ]] || fail "HAProxy noticed the end before the sessions came"
(($(stat BACKEND wredis) >= 1)) || fail "no session was sent to instance two and redispatched"
"$PY" "$here/lbclient.py" admin "$work/haproxy.sock" enable health instances/two >/dev/null ||
  fail "could not resume the health check"

# The open sessions: those on instance two have ended, the others go on.
touch "$work/go"
wait "$hold_pid" || fail "a held session failed: $(cat "$work/held.out")"
(($(ports held ended | wc -l) >= 1)) || fail "no held session ended with instance two"
(($(ports held ok | wc -l) >= 1)) || fail "no held session survived on the other instances"
for port in $(ports held ended); do
  # Ended with its instance, before it could log it; the two others never had it.
  ! grep -q " client=127\.0\.0\.1:$port " "$work/access1.txt" "$work/access3.txt" ||
    fail "held session $port ended although its instance still runs"
done

# Once the check has marked it down, new sessions go to the two others.
wait_state two DOWN
client fetch 6 >"$work/after.out" || fail "a session failed after the check: $(cat "$work/after.out")"

for run in right-after held after; do
  for port in $(ports "$run" ok); do
    n=$(instance_of "$port")
    [[ $n == 1 || $n == 3 ]] || fail "session $port ($run) was not logged by instance one or three"
  done
done
# (HAProxy resets each health check's connection as soon as it is made, so
# most checks end before an instance accepts them; those it does accept are
# logged with HAProxy's own address, and their outcome depends on when the
# reset came. Nothing is asserted of them.)
echo "HAProxy: $(stat BACKEND wretr) retries, $(stat BACKEND wredis) redispatches," \
  "$(stat two chkdown) times instance two marked down"
echo "ok: sessions before $(ports before ok | wc -l), held $(ports held ok | wc -l) kept and" \
  "$(ports held ended | wc -l) ended, right after $(ports right-after ok | wc -l), after $(ports after ok | wc -l)"
