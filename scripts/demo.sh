#!/usr/bin/env bash
# Installs what is missing, builds, makes a demo certificate, key and DH
# parameters in ./demo if none exist, and runs the proxy there on port 8043.
# The credentials come from TLSOCKS_USER and TLSOCKS_PASSWORD.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLSOCKS_TESTS=OFF -DTLSOCKS_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target tlsocks
scripts/make-demo-certs.sh demo
cd demo
exec ../build/tlsocks "$@"
