#!/usr/bin/env bash
# What the internet-facing controls cost (use an optimised build):
#  1. the session rate of a returning client with a users file of 10,000
#     users, against the single user of --user (the target: at least 0.9x);
#  2. a first login per hash format, and a returning client's login;
#  3. the memory per held relayed session with both time limits on.
#
#   run-controls.sh [BUILD_DIR] [HELD_SESSIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
held=${2:-5000}
workers=8
seconds=5
repeats=3

source "$root/tests/storm/proxy.sh"
storm=$build/tests/storm/tlsocks-storm
load=$build/bench/load/tlsocks_load
certs=$build/tests/certs
[[ -x $storm && -x $load && -x $build/bench/controls/tlsocks_login_cost ]] || {
  echo "build $build first (cmake --build $build)"; exit 2; }

# A users file of 10,000 users besides the benchmark's own; the others share
# one hash (what they hash to does not matter to a returning client).
(umask 077
 filler=$(printf 'not used\n' | "$build/tlsocks" --hash-password x)
 filler=${filler#x:}
 for i in $(seq -w 1 10000); do printf 'user%s:%s\n' "$i" "$filler"; done
 printf '%s\n' "$password" | "$build/tlsocks" --hash-password "$user") >"$work/users"
chmod 600 "$work/users"
echo "users file: $(wc -l <"$work/users") users"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rate() {  # prints the median session rate of $repeats runs against the running proxy
  for _ in $(seq "$repeats"); do
    "$load" rate --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
      --workers "$workers" --duration "$seconds" 2>/dev/null |
      sed -n 's/.* rate=\([0-9.]*\).*/\1/p'
  done | median
}

end_proxy() { kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; proxy_pid=; }
start_proxy "$build/tlsocks" "$certs"
single=$(rate)
end_proxy
credentials=(--users-file "$work/users")
start_proxy "$build/tlsocks" "$certs"
many=$(rate)
end_proxy
credentials=(--user "$user" --password-file "$work/password")
echo "RESULT rate-single-user-per-s=$single rate-users-file-10000-per-s=$many ratio=$(
  awk -v a="$many" -v b="$single" 'BEGIN { printf "%.2f", a / b }') (returning client, $workers workers, median of $repeats x ${seconds} s)"

"$build/bench/controls/tlsocks_login_cost"

# Memory per held relayed session with both time limits on.
ulimit -Hn $((2 * held + 1024)) 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
"$storm" echo >"$work/echo.port" &
echo_pid=$!
for _ in $(seq 50); do [[ -s $work/echo.port ]] && break; sleep 0.1; done
trap 'kill $echo_pid 2>/dev/null || true; stop_proxy' EXIT
start_proxy "$build/tlsocks" "$certs" -- --handshake-timeout 30 --idle-timeout 3600
"$storm" hold --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --sessions "$held" --sources 8 --threads 4 --rounds 2 \
  --echo-port "$(cat "$work/echo.port")" | grep -E "hold round|memory per|hold:"
