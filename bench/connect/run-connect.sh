#!/usr/bin/env bash
# A browser-like load (many short sessions: local SOCKS5 CONNECT, a 64-byte
# request and its answer, close) carried to one tlsocks server two ways:
#   tlsocks-connect  local clients offer "no authentication"; it resumes its
#                    TLS session to the server and logs in for them.
#   stunnel client   client = yes, the server's certificate checked
#                    (verifyChain, CAfile, checkHost), its client session
#                    cache on (the default), syslog = no; the local client
#                    logs in to the server itself through it.
# Both check the certificate, both resume; the server runs with its default
# options (and --no-trace) on an ECDSA P-256 certificate. All on loopback.
# Besides sessions/s and p99 it reports the CPU time per session of the
# local end (tlsocks-connect or stunnel) and of the server, from /proc.
#   bench/connect/run-connect.sh BUILD_DIR [WORKERS] [SECONDS] [ROUNDS]
set -euo pipefail
build=$(cd "$1" && pwd)
workers=${2:-16} duration=${3:-10} rounds=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/listening.sh"
for program in tlsocks tlsocks-connect bench/connect/tlsocks_connect_load; do
  [[ -x $build/$program ]] || { echo "missing $build/$program (build with TLSOCKS_BENCH=ON)" >&2; exit 1; }
done
command -v stunnel4 >/dev/null || { echo "stunnel4 is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

"$here/../../scripts/make-demo-certs.sh" "$work" ec >/dev/null
printf 'bench-secret\n' >"$work/password"
server_port=$(free_port)
TLSOCKS_USER=bench timeout 3600 "$build/tlsocks" --listen "127.0.0.1:$server_port" --no-trace \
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

stunnel_port=$(free_port)
cat >"$work/stunnel.conf" <<CONF
foreground = yes
pid =
syslog = no
[tlsocks]
client = yes
accept = 127.0.0.1:$stunnel_port
connect = 127.0.0.1:$server_port
verifyChain = yes
CAfile = $work/server.crt
checkHost = localhost
CONF
timeout 3600 stunnel4 "$work/stunnel.conf" >/dev/null 2>&1 &
pids+=("$!")
wait_listening "$stunnel_port" "$!" || { echo "stunnel did not start" >&2; exit 1; }
stunnel_pid=$(ps -o pid= --ppid "$!" | tr -d ' ')

# CPU time of a process so far, in clock ticks (its threads included): the
# shared machine distorts it far less than rates.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick_ms=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1000 / hz }')

load="$build/bench/connect/tlsocks_connect_load --workers $workers --duration $duration"
echo "workers=$workers seconds=$duration rounds=$rounds (median of the rounds)"
declare -A rate p99 local_cpu
for ((round = 1; round <= rounds; round++)); do
  for peer in tlsocks-connect stunnel; do
    local_pid=$connect_pid
    [[ $peer == stunnel ]] && local_pid=$stunnel_pid
    local_before=$(ticks "$local_pid") server_before=$(ticks "$server_pid")
    if [[ $peer == tlsocks-connect ]]; then
      line=$($load --port "$connect_port")
    else
      line=$($load --port "$stunnel_port" --user bench --password bench-secret)
    fi
    sessions=$(sed -E 's/.*sessions=([0-9]+).*/\1/' <<<"$line")
    cpu=$(awk -v l=$(($(ticks "$local_pid") - local_before)) -v s=$(($(ticks "$server_pid") - server_before)) \
      -v n="$sessions" -v t="$tick_ms" 'BEGIN { printf "local_cpu_ms_per_session=%.3f server_cpu_ms_per_session=%.3f", l * t / n, s * t / n }')
    echo "$peer round $round: $line $cpu"
    local_cpu[$peer]+="$(sed -E 's/.*local_cpu_ms_per_session=([0-9.]+).*/\1/' <<<"$cpu") "
    rate[$peer]+="$(sed -E 's/.* rate=([0-9.]+).*/\1/' <<<"$line") "
    p99[$peer]+="$(sed -E 's/.* p99_ms=([0-9.]+).*/\1/' <<<"$line") "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours_rate=$(median <<<"${rate[tlsocks-connect]}") their_rate=$(median <<<"${rate[stunnel]}")
ours_p99=$(median <<<"${p99[tlsocks-connect]}") their_p99=$(median <<<"${p99[stunnel]}")
echo "RESULT tlsocks-connect sessions/s=$ours_rate p99_ms=$ours_p99 cpu_ms_per_session=$(median <<<"${local_cpu[tlsocks-connect]}")"
echo "RESULT stunnel-client  sessions/s=$their_rate p99_ms=$their_p99 cpu_ms_per_session=$(median <<<"${local_cpu[stunnel]}")"
awk -v a="$ours_rate" -v b="$their_rate" -v c="$ours_p99" -v d="$their_p99" \
  'BEGIN { printf "RESULT ratio sessions/s=%.2fx p99 (stunnel/tlsocks-connect)=%.2fx\n", a / b, d / c }'
if [[ -s $work/connect.log ]] && grep -qv 'listening on' "$work/connect.log"; then
  echo "tlsocks-connect reported failures:" >&2
  grep -v 'listening on' "$work/connect.log" | head >&2
fi
