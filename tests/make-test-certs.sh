#!/usr/bin/env bash
# Test identity, made fresh at build time: an ECDSA certificate and key, DH
# parameters, and the same key under a pass phrase.
set -euo pipefail
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/make-demo-certs.sh" "$dir" ec >/dev/null
cd "$dir"
[[ -s encrypted.key ]] || openssl pkey -in server.key -aes256 -passout pass:test-only -out encrypted.key
