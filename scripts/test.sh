#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLSOCKS_TESTS=ON -DTLSOCKS_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
# --no-tests=error: a pass that finds no test fails instead of passing.
(cd build && ctest --output-on-failure --no-tests=error -j"$jobs")

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTLSOCKS_SANITIZE=ON -DTLSOCKS_TESTS=ON -DTLSOCKS_BENCH=ON >/dev/null
cmake --build build-sanitize -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure --no-tests=error -j"$jobs")
