#!/usr/bin/env bash
# What the access log costs against the trace (use an optimised build): the
# session rate (8 workers, median of 3 x 5 s), bulk destination -> client
# (4 connections, 512 MB), and the proxy's own CPU time per session (from
# /proc), for the trace alone (the default), the access log with the trace
# off (the packaged service), and both.
#
#   run-access-log.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
load=$build/bench/load/tlsocks_load
source "$root/tests/storm/proxy.sh"
[[ -x $load ]] || { echo "build $build first"; exit 2; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$proxy_pid/stat"; }
end_proxy() { kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; proxy_pid=; }

measure() {  # LABEL OPTIONS...
  local label=$1
  shift
  start_proxy "$build/tlsocks" "$build/tests/certs" -- "$@"
  local before sessions=0 rates=() line
  before=$(cpu_ticks)
  for _ in 1 2 3; do
    line=$("$load" rate --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
      --workers 8 --duration 5 2>/dev/null)
    rates+=("$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' <<<"$line")")
    sessions=$((sessions + $(sed -n 's/.* sessions=\([0-9]*\).*/\1/p' <<<"$line")))
  done
  local ticks=$(($(cpu_ticks) - before)) hz
  hz=$(getconf CLK_TCK)
  local bulk
  bulk=$("$load" bulk-down --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
    --connections 4 --bytes 512000000 2>/dev/null | sed -n 's/.* MBps=\([0-9.]*\).*/\1/p')
  end_proxy
  echo "RESULT config=$label rate-per-s=$(printf '%s\n' "${rates[@]}" | median) cpu-us-per-session=$(
    awk -v t="$ticks" -v hz="$hz" -v n="$sessions" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }') bulk-down-MBps=$bulk"
}

measure trace
measure access-log-no-trace --access-log "$work/access.log" --no-trace
measure trace-and-access-log --access-log "$work/access.log"
echo "access log: $(wc -l <"$work/access.log") lines, $(($(wc -c <"$work/access.log") / $(wc -l <"$work/access.log"))) bytes each"
