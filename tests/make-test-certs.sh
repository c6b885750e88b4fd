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
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
if [[ ! -s issued.crt || ! -s expired.crt || ! -s other-ca.crt ]]; then
  # New CAs: the client certificates below are made again from them.
  rm -f client.crl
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

# For the proxy's client certificates (--client-ca ca.crt --client-crl
# client.crl), each with its key: alice (client.crt); bob (client-bob.crt),
# revoked in client.crl; one that has expired (client-expired.crt); mallory
# from other-ca.crt (client-other.crt); one for servers only
# (client-serveronly.crt).
# missing FILE...: whether one of them is missing or empty.
missing() {
  local file
  for file; do [[ -s $file ]] || return 0; done
  return 1
}
if missing client.crl client{,-bob,-expired,-other,-serveronly}.{crt,key}; then
  # client NAME COMMON-NAME CA EXTENDED-KEY-USAGE CA-OPTIONS...
  client() {
    local name=$1 cn=$2 ca=$3 eku=$4
    shift 4
    openssl req -new "${ec[@]}" -subj "/CN=$cn" -addext "extendedKeyUsage=$eku" \
      -keyout "$name.key" -out "ca-db/$name.csr" 2>/dev/null
    openssl ca -batch -notext -config ca-db/ca.cnf -cert "$ca.crt" -keyfile "$ca.key" \
      -in "ca-db/$name.csr" -out "$name.crt" "$@" 2>/dev/null
    chmod 600 "$name.key"
  }
  client client alice ca clientAuth -days 3650
  client client-bob bob ca clientAuth -days 3650
  client client-expired carol ca clientAuth -startdate 200101000000Z -enddate 210101000000Z
  client client-other mallory other-ca clientAuth -days 3650
  client client-serveronly dave ca serverAuth -days 3650
  openssl ca -batch -config ca-db/ca.cnf -cert ca.crt -keyfile ca.key \
    -revoke client-bob.crt 2>/dev/null
  openssl ca -batch -config ca-db/ca.cnf -cert ca.crt -keyfile ca.key \
    -gencrl -crldays 3650 -out client.crl.new 2>/dev/null
  mv client.crl.new client.crl
fi

# Clients below intermediate CAs under ca.crt: client-chained.crt holds a
# certificate below two intermediates and those two; client-deep.crt one
# below five, deeper than the proxy follows, and those five. The lists of
# every CA of client-chained.crt's chain: client-chain.crl revokes none of
# it, client-chain-revoked.crl has the first intermediate revoke the second.
if missing client-chained.{crt,key} client-deep.{crt,key} client-chain{,-revoked}.crl; then
  rm -rf chain-tmp && mkdir chain-tmp
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >chain-tmp/ca.ext
  printf 'extendedKeyUsage=clientAuth\n' >chain-tmp/client.ext
  # sign NAME CN ISSUER-CRT ISSUER-KEY EXTENSIONS
  sign() {
    openssl req -new "${ec[@]}" -subj "/CN=$2" -keyout "chain-tmp/$1.key" -out "chain-tmp/$1.csr" 2>/dev/null
    openssl x509 -req -in "chain-tmp/$1.csr" -CA "$3" -CAkey "$4" -CAcreateserial -days 3650 -sha256 \
      -extfile "chain-tmp/$5" -out "chain-tmp/$1.crt" 2>/dev/null
  }
  issuer=(ca.crt ca.key)
  chain=()
  for level in 1 2 3 4 5; do
    sign "int$level" "tlsocks test intermediate $level" "${issuer[@]}" ca.ext
    issuer=("chain-tmp/int$level.crt" "chain-tmp/int$level.key")
    chain=("chain-tmp/int$level.crt" "${chain[@]}")
  done
  sign deep erin "${issuer[@]}" client.ext
  sign chained frank chain-tmp/int2.crt chain-tmp/int2.key client.ext
  # crl NAME CA [REVOKED-CRT]: the list of chain-tmp/CA, revoking REVOKED-CRT if given.
  crl() {
    local db=chain-tmp/db-$1
    mkdir "$db" && : >"$db/index.txt"
    printf '[ca]\ndefault_ca = x\n[x]\ndatabase = %s/index.txt\ndefault_md = sha256\n' "$db" >"$db/ca.cnf"
    local ca=(-config "$db/ca.cnf" -cert "chain-tmp/$2.crt" -keyfile "chain-tmp/$2.key")
    [[ -z ${3:-} ]] || openssl ca -batch "${ca[@]}" -revoke "$3" 2>/dev/null
    openssl ca -batch "${ca[@]}" -gencrl -crldays 3650 -out "chain-tmp/$1.crl" 2>/dev/null
  }
  crl int1 int1
  crl int1-revoking int1 chain-tmp/int2.crt
  crl int2 int2
  cat client.crl chain-tmp/int1.crl chain-tmp/int2.crl >client-chain.crl
  cat client.crl chain-tmp/int1-revoking.crl chain-tmp/int2.crl >client-chain-revoked.crl
  cat chain-tmp/deep.crt "${chain[@]}" >client-deep.crt
  cat chain-tmp/chained.crt chain-tmp/int2.crt chain-tmp/int1.crt >client-chained.crt
  mv chain-tmp/deep.key client-deep.key
  mv chain-tmp/chained.key client-chained.key
  chmod 600 client-deep.key client-chained.key
  rm -rf chain-tmp
fi

# A second server identity, RSA-2048, self-signed for localhost and
# 127.0.0.1 like server.crt: for a proxy with an ECDSA and an RSA certificate.
if missing server-rsa.crt server-rsa.key; then
  rm -rf rsa-tmp
  "$root/scripts/make-demo-certs.sh" rsa-tmp rsa >/dev/null
  mv rsa-tmp/server.key server-rsa.key
  mv rsa-tmp/server.crt server-rsa.crt
  rm -rf rsa-tmp
fi
