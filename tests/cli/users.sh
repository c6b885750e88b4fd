#!/usr/bin/env bash
# --hash-password makes a users file line that --users-file takes, and a bad
# users file fails --check with one line that names the file and the line
# and shows no hash.
#   users.sh TLSOCKS CERTS
set -euo pipefail
tlsocks=$1 certs=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
files=(--cert "$certs/server.crt" --key "$certs/server.key" --dh "$certs/dh2048.pem")

line=$(printf 'a long secret\n' | timeout 20 "$tlsocks" --hash-password bob)
[[ $line =~ ^bob:\$y\$[./A-Za-z0-9$]+$ ]] || fail "--hash-password printed: $line"
(umask 077 && printf '# users\n%s\n' "$line" >"$tmp/users")
# No --user and no password: the users file is enough.
out=$(env -u TLSOCKS_USER -u TLSOCKS_PASSWORD timeout 20 "$tlsocks" --users-file "$tmp/users" "${files[@]}" --check 2>&1) ||
  fail "--check with the users file failed: $out"
[[ $out == "tlsocks: configuration is good" ]] || fail "unexpected output: $out"

expect_refusal() {  # FILE PATTERN: --check fails with one line matching the pattern
  local out status=0
  out=$(env -u TLSOCKS_USER -u TLSOCKS_PASSWORD timeout 20 "$tlsocks" --users-file "$1" "${files[@]}" --check 2>&1) || status=$?
  ((status == 1)) || fail "status $status for $1"
  [[ $(wc -l <<<"$out") == 1 && $out =~ $2 ]] || fail "refusal of $1: $out"
  [[ $out != *'$'* ]] || fail "the refusal shows a hash: $out"
}
cp "$tmp/users" "$tmp/readable" && chmod 644 "$tmp/readable"
expect_refusal "$tmp/readable" "^Exception: users file '$tmp/readable': .*(group|others)"
(umask 077 && printf '%s\nbob\n' "$line" >"$tmp/malformed")
expect_refusal "$tmp/malformed" "^Exception: users file '$tmp/malformed' line 2: "
(umask 077 && printf 'bob:$1$abc$0123456789abcdefghijkl\n' >"$tmp/md5")
expect_refusal "$tmp/md5" "^Exception: users file '$tmp/md5' line 1: "
expect_refusal "$tmp/missing" "^Exception: users file '$tmp/missing': "
exit $failed
