#!/usr/bin/env bash
# Datagrams through SOCKS5 UDP ASSOCIATE, on loopback, three ways:
#   connect  tlsocks-connect in front of tlsocks --udp: the local program
#            speaks SOCKS5 to tlsocks-connect in clear (no authentication);
#            its datagrams travel inside the TLS connection to the server
#            (which logs in for it) and on to the echo server.
#   relay    tlsocks --udp's own relay port (RFC 1928): the control
#            connection in TLS with the login, the datagrams in clear.
#   dante    Dante (danted) in clear, no authentication, UDP ASSOCIATE
#            allowed from and to loopback.
# The load program (tlsocks_udp_load) runs its own UDP echo server and keeps
# a window of datagrams in flight over several associations; for each
# payload size it reports round trips a second, loss and round-trip times,
# and here the CPU time of each proxy process per round trip (one datagram
# up and its answer down), from /proc/PID/stat before and after.
#   bench/udp/run-udp.sh BUILD_DIR [SECONDS] [ROUNDS]
# Environment: UDP_SIZES (payload bytes, default "64 512 1400"),
# UDP_ASSOCIATIONS (4), UDP_WINDOW (datagrams in flight per association,
# 32), UDP_PEERS (default "connect relay dante").
set -euo pipefail
build=$(cd "$1" && pwd)
duration=${2:-5} rounds=${3:-3}
sizes=${UDP_SIZES:-64 512 1400}
associations=${UDP_ASSOCIATIONS:-4} window=${UDP_WINDOW:-32}
peers=${UDP_PEERS:-connect relay dante}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/listening.sh"
for program in tlsocks tlsocks-connect bench/udp/tlsocks_udp_load; do
  [[ -x $build/$program ]] || { echo "missing $build/$program (build with TLSOCKS_BENCH=ON)" >&2; exit 1; }
done
if [[ " $peers " == *" dante "* ]] && ! command -v danted >/dev/null; then
  echo "danted is not installed (Debian: dante-server)" >&2; exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -s $work/danted.pid ]]; then kill "$(cat "$work/danted.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

"$here/../../scripts/make-demo-certs.sh" "$work" ec >/dev/null
printf 'bench-secret\n' >"$work/password"
server_port=$(free_port)
TLSOCKS_USER=bench timeout 3600 "$build/tlsocks" --listen "127.0.0.1:$server_port" --no-trace --udp \
  --cert "$work/server.crt" --key "$work/server.key" --dh "$work/dh2048.pem" \
  --password-file "$work/password" >/dev/null 2>&1 &
pids+=("$!")
wait_listening "$server_port" "$!" || { echo "tlsocks did not start" >&2; exit 1; }
server_pid=$(ps -o pid= --ppid "$!" | tr -d ' ')

connect_port=$(free_port)
TLSOCKS_USER=bench timeout 3600 "$build/tlsocks-connect" --listen "127.0.0.1:$connect_port" \
  --server "127.0.0.1:$server_port" --server-name localhost --ca "$work/server.crt" \
  --password-file "$work/password" >"$work/connect.log" 2>&1 &
pids+=("$!")
wait_listening "$connect_port" "$!" || { echo "tlsocks-connect did not start" >&2; exit 1; }
connect_pid=$(ps -o pid= --ppid "$!" | tr -d ' ')

# Dante as an operator would set it up for UDP on loopback: no
# authentication, UDP ASSOCIATE and its replies allowed between loopback
# addresses, no logging. Its UDP sockets are connected to the destination
# (udp.connectdst, on by default), and the relay's socket buffers are left
# to the system, as for the other two.
dante_port=$(free_port)
dante_pid=
if [[ " $peers " == *" dante "* ]]; then
  cat >"$work/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: udpassociate udpreply
}
CONF
  timeout 3600 danted -f "$work/danted.conf" -p "$work/danted.pid" >/dev/null 2>&1 &
  pids+=("$!")
  wait_listening "$dante_port" "$!" || { echo "danted did not start" >&2; exit 1; }
  dante_pid=$(ps -o pid= --ppid "$!" | tr -d ' ')
fi

# CPU time of a process so far, in clock ticks (its threads and its reaped
# children included); for Dante, of the mother and every process under it.
ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
tree_ticks() {
  local pid=$1 total child
  total=$(ticks "$pid")
  for child in $(ps -o pid= --ppid "$pid"); do
    total=$((total + $(tree_ticks "$child")))
  done
  echo "$total"
}
tick_ms=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1000 / hz }')

load="$build/bench/udp/tlsocks_udp_load --duration $duration --associations $associations --window $window"
echo "seconds=$duration rounds=$rounds associations=$associations window=$window sizes=$sizes (median of the rounds)"
echo "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A results
rotation=($peers)
for ((round = 1; round <= rounds; round++)); do
  for size in $sizes; do
    for peer in "${rotation[@]}"; do
      server_before=$(ticks "$server_pid") connect_before=$(ticks "$connect_pid")
      dante_before=0
      [[ -n $dante_pid ]] && dante_before=$(tree_ticks "$dante_pid")
      case $peer in
        connect) line=$($load --size "$size" --port "$connect_port" || true) ;;
        relay) line=$($load --size "$size" --port "$server_port" --tls --user bench --password bench-secret || true) ;;
        dante) line=$($load --size "$size" --port "$dante_port" || true) ;;
      esac
      server_used=$(($(ticks "$server_pid") - server_before))
      connect_used=$(($(ticks "$connect_pid") - connect_before))
      dante_used=0
      [[ -n $dante_pid ]] && dante_used=$(($(tree_ticks "$dante_pid") - dante_before))
      [[ $peer == dante ]] || dante_used=
      [[ $peer == connect ]] || connect_used=
      [[ $peer == dante ]] && server_used=
      echoed=$(sed -nE 's/.* echoed=([0-9]+).*/\1/p' <<<"$line")
      cpu=$(awk -v s="$server_used" -v c="$connect_used" -v d="$dante_used" -v n="${echoed:-0}" -v t="$tick_ms" '
        function per(x) { return (x == "" || n == 0) ? "-" : sprintf("%.2f", x * t * 1000 / n) }
        BEGIN { printf "server_us=%s connect_us=%s dante_us=%s", per(s), per(c), per(d) }')
      echo "round $round size $size $peer: ${line#RESULT } cpu_per_round_trip: $cpu"
      results[$peer,$size]+="${line#RESULT } $cpu"$'\n'
    done
  done
  # The next round starts with another peer.
  rotation=("${rotation[@]:1}" "${rotation[0]}")
done

median() { { grep -v '^-\?$' || true; } | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }'; }
field() { sed -nE "s/.*(^| )$1=([^ ]+).*/\\2/p"; }
echo
echo "| path | payload bytes | round trips/s | loss % | p50 ms | p99 ms | tlsocks µs/rt | tlsocks-connect µs/rt | danted µs/rt | load program µs/rt |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for size in $sizes; do
  for peer in $peers; do
    rows=${results[$peer,$size]:-}
    [[ -n $rows ]] || continue
    load_us=$(while read -r row; do
      [[ -n $row ]] || continue
      awk -v l="$(field load_cpu_ms <<<"$row")" -v n="$(field echoed <<<"$row")" \
        'BEGIN { if (n > 0) printf "%.2f\n", l * 1000 / n }'
    done <<<"$rows")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$peer" "$size" \
      "$(field rate <<<"$rows" | median)" "$(field loss_pct <<<"$rows" | median)" \
      "$(field p50_ms <<<"$rows" | median)" "$(field p99_ms <<<"$rows" | median)" \
      "$(field server_us <<<"$rows" | median)" "$(field connect_us <<<"$rows" | median)" \
      "$(field dante_us <<<"$rows" | median)" "$(median <<<"$load_us")"
  done
done
if [[ -s $work/connect.log ]] && grep -qv 'listening on' "$work/connect.log"; then
  echo "tlsocks-connect reported:" >&2
  grep -v 'listening on' "$work/connect.log" | head >&2
fi
