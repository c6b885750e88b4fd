#!/usr/bin/env bash
# Builds the SOCKS5 dialogue fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it for SECONDS.
#
#   fuzz/run-fuzz.sh [SECONDS]      (default 60)
#
# New inputs go to build-fuzz/corpus; the checked-in seeds stay as they are.
# A crash leaves its input as build-fuzz/crash-* and fails the script.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
command -v clang++ >/dev/null || { echo "clang++ is missing: scripts/install-deps.sh installs it" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTLSOCKS_TESTS=OFF >/dev/null
cmake --build "$build" --target socks5_fuzz -j"$(nproc)"
mkdir -p "$build/corpus"
cd "$build"
status=0
./fuzz/socks5_fuzz -max_total_time="$seconds" -print_final_stats=1 -timeout=5 \
  -artifact_prefix="$build/" "$build/corpus" "$root/fuzz/corpus" 2>"$build/fuzz.log" || status=$?
grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|stat::peak_rss_mb' "$build/fuzz.log" || true
grep -E '^#[0-9]+ *DONE' "$build/fuzz.log" | tail -1 || true
echo "corpus: $(ls "$build/corpus" | wc -l) inputs in $build/corpus"
if ((status != 0)); then
  echo "fuzzer failed (status $status):"; grep -E 'ERROR|SUMMARY|crash-' "$build/fuzz.log" | head -20
  exit 1
fi
echo "no crash in ${seconds} s"
