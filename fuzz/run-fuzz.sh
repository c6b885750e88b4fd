#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it for SECONDS.
#
#   fuzz/run-fuzz.sh [SECONDS] [TARGET]      (default 60 socks5_fuzz)
#
# TARGET: socks5_fuzz (the SOCKS5 dialogue, seeds in fuzz/corpus) or
# metrics_request_fuzz (the metrics endpoint's request heads, seeds in
# fuzz/metrics-corpus) or proxy_header_fuzz (the PROXY protocol header, seeds
# in fuzz/proxy-corpus) or client_certificate_fuzz (a client's certificate
# as the access log names it, seeds in fuzz/certificate-corpus) or
# server_link_fuzz (a tlsocks:// link, seeds in fuzz/link-corpus) or
# client_hello_fuzz (a connection's first bytes read for the server name,
# seeds in fuzz/hello-corpus) or udp_datagram_fuzz (frames of datagrams inside
# the stream, seeds in fuzz/udp-corpus).
# New inputs go to build-fuzz/ under the seeds folder's name;
# the checked-in seeds stay as they are.
# A crash leaves its input as build-fuzz/crash-* and fails the script.
set -euo pipefail
seconds=${1:-60}
target=${2:-socks5_fuzz}
case $target in
  socks5_fuzz) seeds=corpus; found=corpus ;;
  metrics_request_fuzz) seeds=metrics-corpus; found=metrics-corpus ;;
  proxy_header_fuzz) seeds=proxy-corpus; found=proxy-corpus ;;
  client_certificate_fuzz) seeds=certificate-corpus; found=certificate-corpus ;;
  server_link_fuzz) seeds=link-corpus; found=link-corpus ;;
  client_hello_fuzz) seeds=hello-corpus; found=hello-corpus ;;
  udp_datagram_fuzz) seeds=udp-corpus; found=udp-corpus ;;
  *) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
command -v clang++ >/dev/null || { echo "clang++ is missing: scripts/install-deps.sh installs it" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTLSOCKS_TESTS=OFF >/dev/null
cmake --build "$build" --target "$target" -j"$(nproc)"
mkdir -p "$build/$found"
cd "$build"
status=0
"./fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=5 \
  -artifact_prefix="$build/" "$build/$found" "$root/fuzz/$seeds" 2>"$build/fuzz.log" || status=$?
grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|stat::peak_rss_mb' "$build/fuzz.log" || true
grep -E '^#[0-9]+ *DONE' "$build/fuzz.log" | tail -1 || true
echo "corpus: $(ls "$build/$found" | wc -l) inputs in $build/$found"
if ((status != 0)); then
  echo "fuzzer failed (status $status):"; grep -E 'ERROR|SUMMARY|crash-' "$build/fuzz.log" | head -20
  exit 1
fi
echo "no crash in ${seconds} s"
