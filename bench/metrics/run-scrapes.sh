#!/usr/bin/env bash
# A relay's throughput and the session rate while 64 clients scrape /metrics
# as fast as they can, with 4,000 idle connections held in the proxy (the
# descriptors a scrape once had to list), against the same without scrapers.
#
#   run-scrapes.sh [BUILD_DIR] [TLSOCKS_BINARY]
#
# BUILD_DIR holds tlsocks_load, tlsocks_scrape_cost and the test certificates
# (default: build); TLSOCKS_BINARY the proxy measured (default: BUILD_DIR's).
# Prints "RESULT ..." lines: bulk-down MB/s (1 connection, 512 MiB) and the
# rate line of 8 workers for 5 s, each without and with the scrapers; median
# of 3 runs each. Everything stays on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
tlsocks=${2:-$build/tlsocks}
held=${HELD:-4000}
scrapers=64
repeats=3
load=$build/bench/load/tlsocks_load
cost=$build/bench/metrics/tlsocks_scrape_cost
[[ -x $load && -x $cost && -x $tlsocks ]] || { echo "build $build first"; exit 2; }

source "$root/tests/storm/proxy.sh"
ulimit -n "$(ulimit -Hn)"
metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_proxy "$tlsocks" "$build/tests/certs" -- --metrics-listen "127.0.0.1:$metrics_port"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
bulk() {
  "$load" bulk-down 2>/dev/null --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
    --connections 1 --bytes 512M | sed -n 's/.* MBps=\([0-9.]*\).*/\1/p'
}
rate() {
  "$load" rate --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
    --workers 8 --duration 5 2>/dev/null | grep RESULT
}
# measure SCRAPERS: holds the idle connections (and runs the scrapers) for
# 20 s, while the relay and the session rate are measured (about 8-12 s).
measure() {
  local scrapers=$1 figures=() rates=()
  for _ in $(seq "$repeats"); do
    "$cost" --against "$metrics_port" "$port" "$held" "$scrapers" 20 >"$work/crowd.out" &
    local crowd=$!
    for _ in $(seq 600); do grep -q READY "$work/crowd.out" && break; sleep 0.1; done
    grep -q READY "$work/crowd.out" || { echo "no READY from the crowd"; exit 1; }
    figures+=("$(bulk)")
    rates+=("$(rate)")
    wait "$crowd" || true
    local scrapes
    scrapes=$(grep RESULT "$work/crowd.out")
    echo "  run: bulk ${figures[-1]} MB/s; ${rates[-1]}; $scrapes; proxy descriptors during: $held + the proxy's own"
  done
  echo "RESULT scrapers=$scrapers held=$held bulk-down-1conn-MBps=$(printf '%s\n' "${figures[@]}" | median)" \
    "rate-8w-per-s=$(printf '%s\n' "${rates[@]}" | sed -n 's/.* rate=\([0-9.]*\).*/\1/p' | median)" \
    "rate-8w-p50-ms=$(printf '%s\n' "${rates[@]}" | sed -n 's/.* p50ms=\([0-9.]*\).*/\1/p' | median)"
}
measure 0
measure "$scrapers"
