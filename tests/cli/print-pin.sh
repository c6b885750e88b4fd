#!/usr/bin/env bash
# tlsocks --print-pin prints the pin that openssl computes from the
# certificate's public key, for each test certificate.
#   print-pin.sh TLSOCKS CERT_DIR
set -euo pipefail
tlsocks=$1 certs=$2
for name in server issued expired ca; do
  want="sha256:$(openssl x509 -in "$certs/$name.crt" -pubkey -noout |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)"
  got=$(cd "$certs" && env -u TLSOCKS_USER -u TLSOCKS_PASSWORD timeout 10 "$tlsocks" --print-pin --cert "$name.crt")
  [[ $got == "$want" ]] || { echo "FAIL: $name.crt: printed '$got', openssl says '$want'" >&2; exit 1; }
done
# The default certificate file of the working directory.
got=$(cd "$certs" && timeout 10 "$tlsocks" --print-pin)
[[ $got == sha256:* ]] || { echo "FAIL: no pin for ./server.crt: '$got'" >&2; exit 1; }
echo "ok"
