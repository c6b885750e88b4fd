#!/usr/bin/env bash
# Abuse storm against one tlsocks process, ideally built with AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
#   run-storm.sh [--quick] --tlsocks BIN --storm BIN --certs DIR [-- storm options]
#
# Starts the proxy on a free loopback port, runs `tlsocks-storm storm` against
# it, and passes only if the storm passes (every good client's bytes exact,
# every refusal a silent close, sessions created == destroyed, descriptors and
# RSS back at their level after warm-up), the proxy is still alive, and no
# sanitizer report appeared on its standard error or in its log files.
# --quick is the bounded form that CTest runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quick=0
tlsocks=$root/build-storm-asan/tlsocks
storm=$root/build-storm-asan/bench/storm/tlsocks-storm
certs=$root/build-storm-asan/tests/certs
extra=()
while (($#)); do
  case $1 in
    --quick) quick=1; shift ;;
    --tlsocks) tlsocks=$2; shift 2 ;;
    --storm) storm=$2; shift 2 ;;
    --certs) certs=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "run-storm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/tlsocks-storm.XXXXXX)
proxy_pid=
cleanup() {
  if [[ -n $proxy_pid ]]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  if [[ ${KEEP_WORK:-0} == 1 ]]; then echo "work files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user=storm-user
password=storm-password-0123456789
printf '%s\n' "$password" >"$work/password"

# Small quarantine: freed memory is still checked for use after free, but the
# quarantine fills during warm-up, so RSS can be compared afterwards.
export ASAN_OPTIONS="log_path=$work/asan:quarantine_size_mb=8:detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="log_path=$work/ubsan:print_stacktrace=1:halt_on_error=1"
"$tlsocks" --listen "127.0.0.1:$port" --user "$user" --password-file "$work/password" \
  --cert "$certs/server.crt" --key "$certs/server.key" --dh "$certs/dh2048.pem" \
  >"$work/proxy.out" 2>"$work/proxy.err" &
proxy_pid=$!
unset ASAN_OPTIONS UBSAN_OPTIONS

for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || { echo "tlsocks did not start:"; cat "$work/proxy.err"; exit 1; }
  sleep 0.1
done

if ((quick)); then
  sizes=(--good 64 --garbage 64 --tls-garbage 96 --quit 192 --slow 12 --refused 56 --wrong 40 --long 36 --threads 8 --warm-up-rounds 2)
  rss_bound=4096
else
  sizes=(--good 400 --garbage 400 --tls-garbage 600 --quit 960 --slow 40 --refused 280 --wrong 200 --long 120 --threads 16 --warm-up-rounds 2)
  rss_bound=4096
fi

status=0
"$storm" storm --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --rss-bound-kb "$rss_bound" "${sizes[@]}" "${extra[@]}" || status=1

if ! kill -0 "$proxy_pid" 2>/dev/null; then
  echo "tlsocks is no longer running"; status=1
fi
reports=$( (cat "$work/proxy.err"; cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null) |
  grep -E 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: ' || true)
if [[ -n $reports ]]; then
  echo "sanitizer reports:"; echo "$reports"
  cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null | head -60
  status=1
else
  echo "sanitizer reports: none (stderr and log files checked while the proxy runs)"
fi
echo "proxy stdout: $(wc -l <"$work/proxy.out") lines; stderr: $(wc -c <"$work/proxy.err") bytes"
exit $status
