#!/usr/bin/env bash
# tlsocks-connect --print-certificate prints exactly three lines for the
# --cert certificate: its common name, its subject in RFC 2253 form and the
# SHA-256 fingerprint of the whole certificate, as openssl shows them. It
# needs neither a server nor a login.
#   print-certificate.sh TLSOCKS_CONNECT CERT_DIR
set -euo pipefail
connect=$1 certs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Subjects of several names (the identity is the CN, wherever it stands), and
# one without a CN at all, made here; the test CA's own certificates beside.
make_cert() {  # NAME SUBJECT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "$2" \
    -keyout "$work/$1.key" -out "$work/$1.crt" 2>/dev/null
}
make_cert several '/C=DE/O=Example Org/CN=alice/OU=Proxy users'
make_cert nameless '/O=No Name Ltd'

# FILE|IDENTITY|SUBJECT
cases=(
  "$work/several.crt|alice|OU=Proxy users,CN=alice,O=Example Org,C=DE"
  "$work/nameless.crt||O=No Name Ltd"
  "$certs/issued.crt|localhost|CN=localhost"
  "$certs/ca.crt|tlsocks test ca|CN=tlsocks test ca"
)
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file identity subject <<<"$entry"
  # openssl's own view of the subject, so the table cannot drift from it.
  [[ $(openssl x509 -in "$file" -noout -subject -nameopt RFC2253) == "subject=$subject" ]] ||
    { echo "FAIL: the table's subject of $file is not openssl's" >&2; failed=1; continue; }
  sha256=$(openssl x509 -in "$file" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g' | tr 'A-F' 'a-f')
  want=$(printf 'identity: %s\nsubject: %s\nsha256: %s\n' "$identity" "$subject" "$sha256")
  env -u TLSOCKS_USER -u TLSOCKS_PASSWORD timeout 10 "$connect" --print-certificate --cert "$file" \
    >"$work/out" 2>"$work/err" || { echo "FAIL: $file: exit status $?: $(cat "$work/err")" >&2; failed=1; continue; }
  if [[ $(wc -l <"$work/out") != 3 || $(cat "$work/out") != "$want" || -s $work/err ]]; then
    echo "FAIL: $file: printed" >&2
    cat "$work/out" "$work/err" >&2
    echo "expected" >&2
    echo "$want" >&2
    failed=1
  fi
done
((failed == 0)) && echo "ok"
exit $failed
