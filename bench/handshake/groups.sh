#!/usr/bin/env bash
# Server CPU per TLS handshake, for each key-exchange group a client can ask
# for. Starts one tlsocks on loopback, runs N handshakes per case with
# `openssl s_client` (a new process each, so the client's cost stays out of
# the figure) and divides the proxy's CPU time (user + system, from
# /proc/PID/stat) by N.
#
#   bench/handshake/groups.sh TLSOCKS_BINARY [N]
#
# A case the proxy refuses shows the cost of the refusal. TLS 1.2 cases use an RSA-2048
# certificate, so that DHE with the parameter file is on offer.
set -euo pipefail
tlsocks=$1
count=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/support/listening.sh"
work=$(mktemp -d /tmp/tlsocks-groups.XXXXXX)
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$root/scripts/make-demo-certs.sh" "$work/rsa" rsa >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TLSOCKS_USER=u TLSOCKS_PASSWORD=p "$tlsocks" --listen "127.0.0.1:$port" \
  --cert "$work/rsa/server.crt" --key "$work/rsa/server.key" --dh "$work/rsa/dh2048.pem" >/dev/null &
pid=$!
wait_listening "$port" "$pid" || true

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

run_case() {
  local label=$1; shift
  local outcome=handshake
  timeout 10 openssl s_client -connect "127.0.0.1:$port" "$@" </dev/null >/dev/null 2>&1 || outcome=refusal
  local before after
  before=$(cpu_ticks)
  for _ in $(seq "$count"); do
    timeout 10 openssl s_client -connect "127.0.0.1:$port" "$@" </dev/null >/dev/null 2>&1 || true
  done
  after=$(cpu_ticks)
  awk -v t=$((after - before)) -v n="$count" -v hz="$ticks_per_second" -v l="$label" -v o="$outcome" \
    'BEGIN { printf "%-34s %7.2f ms CPU per %s\n", l, t * 1000 / hz / n, o }'
}

echo "tlsocks: $tlsocks, $count handshakes per case, RSA-2048 certificate"
for group in X25519 P-256 P-384 P-521 X448 ffdhe2048 ffdhe3072 ffdhe4096 ffdhe6144 ffdhe8192; do
  run_case "TLS 1.3 $group" -tls1_3 -groups "$group"
done
run_case "TLS 1.2 ECDHE X25519" -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -groups X25519
run_case "TLS 1.2 DHE (parameter file)" -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256
