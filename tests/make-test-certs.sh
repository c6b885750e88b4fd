#!/usr/bin/env bash
# Test identity, made fresh at build time: an ECDSA certificate and key, DH
# parameters, and the same key under a pass phrase.
set -euo pipefail
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/make-demo-certs.sh" "$dir" ec >/dev/null
cd "$dir"
[[ -s encrypted.key ]] || openssl pkey -in server.key -aes256 -passout pass:test-only -out encrypted.key

# For tlsocks-connect's certificate checks: a private CA (ca.crt) that issued
# a certificate for localhost and 127.0.0.1 (issued.crt) and one that has
# expired (expired.crt); a second CA (other-ca.crt) that issued neither.
if [[ ! -s issued.crt || ! -s expired.crt || ! -s other-ca.crt ]]; then
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  for ca in ca other-ca; do
    openssl req -x509 "${ec[@]}" -sha256 -days 3650 -subj "/CN=tlsocks test $ca" \
      -keyout "$ca.key" -out "$ca.crt" 2>/dev/null
  done
  rm -rf ca-db && mkdir ca-db && : >ca-db/index.txt && echo 01 >ca-db/serial
  cat >ca-db/ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
CNF
  # issue NAME CA-OPTIONS...: a key and a certificate for localhost.
  issue() {
    local name=$1
    shift
    openssl req -new "${ec[@]}" -subj "/CN=localhost" \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$name.key" -out "ca-db/$name.csr" 2>/dev/null
    openssl ca -batch -notext -config ca-db/ca.cnf -cert ca.crt -keyfile ca.key \
      -in "ca-db/$name.csr" -out "$name.crt" "$@" 2>/dev/null
    chmod 600 "$name.key"
  }
  issue issued -days 3650
  issue expired -startdate 200101000000Z -enddate 210101000000Z
fi
