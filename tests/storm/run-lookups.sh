#!/usr/bin/env bash
# Hanging-lookups storm against one tlsocks process, ideally built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   run-lookups.sh [--quick] [--tlsocks BIN] [--certs DIR] [-- lookups.py storm options]
#
# Runs bench/lookup/lookups.py storm: its own loopback name server that never
# answers hang-N.test, the proxy pointed at it with --name-server, and rounds
# of sessions whose lookups hang (half of them giving up at once) beside good
# clients by name and bad names. Passes only if every good client is served
# within 3 s meanwhile, every hanging session ends after the resolver's
# timeout with its error line, sessions created == destroyed, descriptors and
# RSS are back at their level after the warm-up round, the proxy is still
# alive, and no sanitizer report appeared. Each round lasts the resolver's
# whole timeout (about 9 s). --quick is the bounded form for CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tlsocks=$root/build-storm-asan/tlsocks
certs=$root/build-storm-asan/tests/certs
sizes=(--rounds 4 --hanging 500)
extra=()
while (($#)); do
  case $1 in
    --quick) sizes=(--rounds 3 --hanging 200); shift ;;
    --tlsocks) tlsocks=$2; shift 2 ;;
    --certs) certs=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "run-lookups.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
exec timeout 300 python3 "$root/bench/lookup/lookups.py" storm --tlsocks "$tlsocks" --certs "$certs" \
  "${sizes[@]}" "${extra[@]}"
