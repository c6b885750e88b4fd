#!/usr/bin/env bash
# No busy loop when descriptors run out: tlsocks under a limit of 64
# descriptors (soft and hard, so raising the soft limit gains nothing), one
# relay open, then a flood of idle connections. Reports the proxy's CPU use
# while it cannot accept, checks the open relay still carries bytes, and that
# a new client is served once the flood is gone.
#
#   run-fdflood.sh [BUILD_DIR] [FLOOD] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-storm}
flood=${2:-400}
seconds=${3:-10}
source "$root/tests/storm/proxy.sh"
start_proxy "$build/tlsocks" "$build/tests/certs" prlimit --nofile=64:64
echo "tlsocks pid $proxy_pid: $(grep 'open files' /proc/$proxy_pid/limits)"
"$build/tests/storm/tlsocks-storm" fdflood --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --flood "$flood" --seconds "$seconds"
