#!/usr/bin/env bash
# Scale: one tlsocks process (use an optimised build, not a sanitizer build)
# holding 10,000 concurrent relayed sessions, reporting memory per session;
# then 1,000 concurrent sessions each relaying 1 MB both ways, checked byte
# for byte.
#
#   run-scale.sh [BUILD_DIR] [HELD_SESSIONS] [BULK_SESSIONS] [BULK_BYTES]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-storm}
held=${2:-10000}
bulk=${3:-1000}
bytes=${4:-$((1024 * 1024))}

# Each held session costs the proxy two descriptors (client and destination),
# the client process one, the echo process one. Raise the limits in this
# shell only; root may raise the hard limit, unless the machine forbids it.
ulimit -Hn $((2 * held + 1024)) 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
fit=$((($(ulimit -n) - 32) / 2))
if ((held > fit)); then
  echo "descriptor hard limit $(ulimit -Hn) cannot be raised here: holding $fit sessions instead of $held"
  held=$fit
fi
echo "descriptor limit in this shell: $(ulimit -n)"

source "$root/tests/storm/proxy.sh"
storm=$build/tests/storm/tlsocks-storm

# The echo destination runs in a process of its own.
"$storm" echo >"$work/echo.port" &
echo_pid=$!
for _ in $(seq 50); do [[ -s $work/echo.port ]] && break; sleep 0.1; done
trap 'kill $echo_pid 2>/dev/null || true; stop_proxy' EXIT

start_proxy "$build/tlsocks" "$build/tests/certs"
# Client connections come from 127.0.0.2 to 127.0.0.9, so the client side
# never runs short of ephemeral ports.
"$storm" hold --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --sessions "$held" --sources 8 --threads 4 --rounds 2 \
  --echo-port "$(cat "$work/echo.port")"
kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true

start_proxy "$build/tlsocks" "$build/tests/certs"
"$storm" bulk --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --sessions "$bulk" --bytes "$bytes" --threads 2
