#!/usr/bin/env bash
# Session rate through a load balancer: three tlsocks instances with
# --proxy-protocol, reached through Debian's HAProxy (TCP mode, round robin,
# send-proxy-v2, health checks every 2 s), against the same three reached
# directly by the load client, which then sends the PROXY v2 header itself,
# as HAProxy does, and takes the instances in turn. Everything on loopback.
#
#   bench/lb/run-lb.sh [BUILD_DIR] [SECONDS] [REPEATS]
#
# Each repeat measures both ways, in alternating order, with 1 and with 32
# load workers (a session: TLS handshake, login, CONNECT, 32-byte echo,
# close). Prints the medians, the ratio through/direct, and the CPU time per
# session of the instances and of HAProxy (from /proc), which a shared
# machine distorts far less than rates.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-5}
repeats=${3:-3}
tlsocks=$build/tlsocks
load=$build/bench/load/tlsocks_load
certs=$build/tests/certs
for program in "$tlsocks" "$load"; do
  [[ -x $program ]] || { echo "run-lb.sh: $program is missing (build the tlsocks and tlsocks_load targets)" >&2; exit 2; }
done
[[ -s $certs/server.crt ]] || { echo "run-lb.sh: no test certificate in $certs (build the test_certs target)" >&2; exit 2; }
command -v haproxy >/dev/null || { echo "run-lb.sh: haproxy is not installed" >&2; exit 2; }

# wait_listening PORT [PID]
source "$root/tests/support/listening.sh"

work=$(mktemp -d /tmp/tlsocks-lb.XXXXXX)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT

user=bench
password=bench-secret
printf '%s\n' "$password" >"$work/password"
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The instances: no trace (an operator behind a balancer reads the access
# log), otherwise as shipped.
ports=()
instance_pids=()
for n in 1 2 3; do
  port=$(free_port)
  "$tlsocks" --listen "127.0.0.1:$port" --user "$user" --password-file "$work/password" \
    --cert "$certs/server.crt" --key "$certs/server.key" --dh "$certs/dh2048.pem" \
    --proxy-protocol --no-trace >"$work/tlsocks$n.log" 2>&1 &
  pids+=("$!")
  instance_pids+=("$!")
  wait_listening "$port" "$!" || { echo "instance $n did not start"; cat "$work/tlsocks$n.log"; exit 1; }
  ports+=("$port")
done

lb_port=$(free_port)
cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 4000

defaults
  mode tcp
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  retries 3
  option redispatch 1

frontend tlsocks
  bind 127.0.0.1:$lb_port
  default_backend instances

backend instances
  balance roundrobin
  server one 127.0.0.1:${ports[0]} send-proxy-v2 check inter 2s
  server two 127.0.0.1:${ports[1]} send-proxy-v2 check inter 2s
  server three 127.0.0.1:${ports[2]} send-proxy-v2 check inter 2s
CONF
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=("$haproxy_pid")
wait_listening "$lb_port" "$haproxy_pid" || { echo "HAProxy did not start"; cat "$work/haproxy.log"; exit 1; }

cpu_ms() { # PID...
  local ticks=0 p v
  for p in "$@"; do
    v=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    ticks=$((ticks + ${v:-0}))
  done
  echo $((ticks * 1000 / $(getconf CLK_TCK)))
}

# measure WAY WORKERS: one rate run; appends "WAY WORKERS RATE P99 TLSOCKS_CPU_MS HAPROXY_CPU_MS SESSIONS".
measure() {
  local way=$1 workers=$2 target=() line before_t before_h
  if [[ $way == through ]]; then
    target=(--proxy "127.0.0.1:$lb_port")
  else
    target=(--proxy-header)
    for port in "${ports[@]}"; do target+=(--proxy "127.0.0.1:$port"); done
  fi
  before_t=$(cpu_ms "${instance_pids[@]}")
  before_h=$(cpu_ms "$haproxy_pid")
  line=$("$load" rate "${target[@]}" --user "$user" --password "$password" --workers "$workers" \
    --duration "$seconds" --timeout 30 2>/dev/null | grep '^RESULT') || { echo "load failed ($way, $workers)"; exit 1; }
  local sessions rate p99 failures
  sessions=$(sed 's/.* sessions=\([0-9]*\).*/\1/' <<<"$line")
  failures=$(sed 's/.* failures=\([0-9]*\).*/\1/' <<<"$line")
  rate=$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$line")
  p99=$(sed 's/.* p99ms=\([0-9.]*\).*/\1/' <<<"$line")
  ((failures == 0)) || echo "note: $failures failed sessions ($way, $workers workers)"
  echo "$way $workers $rate $p99 $(($(cpu_ms "${instance_pids[@]}") - before_t)) $(($(cpu_ms "$haproxy_pid") - before_h)) $sessions" \
    >>"$work/results.txt"
}

for ((r = 0; r < repeats; r++)); do
  for workers in 1 32; do
    if ((r % 2 == 0)); then
      measure direct "$workers"; measure through "$workers"
    else
      measure through "$workers"; measure direct "$workers"
    fi
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v way="$1" -v w="$2" -v f="$3" '$1 == way && $2 == w { print $f }' "$work/results.txt"; }
per_session() { # way workers cpu-field: CPU ms per session over all runs
  awk -v way="$1" -v w="$2" -v f="$3" '$1 == way && $2 == w { ms += $f; n += $7 } END { printf "%.2f", n ? ms / n : 0 }' \
    "$work/results.txt"
}

echo "Session rate through HAProxy (send-proxy-v2) vs. direct, 3 instances, ${seconds} s runs, $repeats repeats (medians)"
echo
echo "| workers | direct sessions/s | through HAProxy sessions/s | ratio | p99 direct / through (ms) | tlsocks CPU per session direct / through (ms) | HAProxy CPU per session (ms) |"
echo "|---|---|---|---|---|---|---|"
for workers in 1 32; do
  direct=$(field direct "$workers" 3 | median)
  through=$(field through "$workers" 3 | median)
  ratio=$(awk -v a="$through" -v b="$direct" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
  echo "| $workers | $direct | $through | ${ratio}x | $(field direct "$workers" 4 | median) / $(field through "$workers" 4 | median) |" \
    "$(per_session direct "$workers" 5) / $(per_session through "$workers" 5) | $(per_session through "$workers" 6) |"
done
echo
echo "raw (way workers rate p99ms tlsocks-cpu-ms haproxy-cpu-ms sessions):"
cat "$work/results.txt"
