#!/usr/bin/env bash
# Back-pressure: a client that stops reading while its destination offers
# 200 MB. The proxy's RSS must grow by less than 1 MB, and another client
# relays 16 MB each way, byte-exact, meanwhile.
#
#   run-backpressure.sh [BUILD_DIR] [SOURCE_BYTES]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-storm}
bytes=${2:-$((200 * 1024 * 1024))}
source "$root/tests/storm/proxy.sh"
start_proxy "$build/tlsocks" "$build/tests/certs"
"$build/tests/storm/tlsocks-storm" backpressure --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --bytes "$bytes" --other-bytes $((16 * 1024 * 1024))
