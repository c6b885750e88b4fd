#!/usr/bin/env bash
# Creates a self-signed demo certificate, its key and DH parameters in the
# given folder (default: the current one), unless they already exist.
#   scripts/make-demo-certs.sh [DIR] [rsa|ec]
set -euo pipefail
dir=${1:-.}
kind=${2:-ec}
mkdir -p "$dir"
cd "$dir"
if [[ ! -s server.crt || ! -s server.key ]]; then
  if [[ $kind == rsa ]]; then
    keyopts=(-newkey rsa:2048)
  else
    keyopts=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  fi
  openssl req -x509 "${keyopts[@]}" -nodes -sha256 -days 3650 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout server.key -out server.crt 2>/dev/null
  chmod 600 server.key
  echo "made demo certificate and key in $(pwd)"
fi
if [[ ! -s dh2048.pem ]]; then
  # The RFC 7919 group: written at once, no prime search.
  openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh2048.pem
  echo "made DH parameters in $(pwd)"
fi
