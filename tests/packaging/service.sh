#!/usr/bin/env bash
# The service unit: systemd-analyze finds nothing to complain about, and its
# command line, run the way systemd would run it (working directory,
# environment file, credentials), passes the configuration check.
#   service.sh UNIT TLSOCKS CERT_DIR
set -euo pipefail
unit=$1 tlsocks=$2 certs=$3
installed=/usr/sbin/tlsocks
etc=/etc/tlsocks

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. systemd-analyze, on a copy that runs the binary under test (verify
#    wants the command to exist). It reports problems in the unit as lines
#    naming it, mostly as warnings with status 0, so any such line fails.
mkdir "$tmp/unit"
sed "s|$installed|$tlsocks|g" "$unit" >"$tmp/unit/tlsocks.service"
set +e
report=$(timeout 60 systemd-analyze verify --man=no "$tmp/unit/tlsocks.service" 2>&1)
status=$?
set -e
echo "$report"
((status == 0)) || fail "systemd-analyze verify: status $status"
! grep -q 'tlsocks.service' <<<"$report" || fail "systemd-analyze verify complains"

# 2. The unit's own command line. /etc/tlsocks becomes a scratch folder laid
#    out as the unit's header asks, the credentials are copied where
#    systemd would put them, and --check is added.
value() {  # KEY: every value of KEY= in [Service], one per line
  sed -n "s/^$1=//p" "$unit"
}
mkdir "$tmp/etc" "$tmp/credentials"
cp "$certs/server.crt" "$certs/server.key" "$certs/dh2048.pem" "$tmp/etc/"
printf 'a password\n' >"$tmp/etc/password"
# The shipped example, with the settings it turns on.
grep -vE '^(#|$)' "$(dirname "$unit")/tlsocks.env.example" >"$tmp/etc/tlsocks.env"
grep -q -- '--deny-destination private' "$tmp/etc/tlsocks.env" || fail "the example does not deny private destinations"

[[ $(value WorkingDirectory) == "$etc" ]] || fail "WorkingDirectory is not $etc"
[[ $(value EnvironmentFile) == "$etc/tlsocks.env" ]] || fail "EnvironmentFile is not $etc/tlsocks.env"
while IFS=: read -r name path; do
  [[ $path == "$etc"/* ]] || fail "credential $name comes from outside $etc"
  cp "$tmp/etc/${path#"$etc"/}" "$tmp/credentials/$name"
done < <(value LoadCredential)

command=$(value ExecStart)
[[ -n $command && $(wc -l <<<"$command") == 1 ]] || fail "expected one ExecStart line"
# The environment file as systemd reads this simple form of it.
while IFS='=' read -r key text; do
  text=${text#\"}
  export "$key=${text%\"}"
done <"$tmp/etc/tlsocks.env"
# systemd replaces ${NAME} by the value as one word and $NAME by the value
# split at blanks; the unit's values hold no blanks except TLSOCKS_OPTIONS.
command=${command//'${CREDENTIALS_DIRECTORY}'/$tmp/credentials}
command=${command//'$TLSOCKS_OPTIONS'/$TLSOCKS_OPTIONS}
command=${command//$installed/$tlsocks}
[[ $command != *'$'* ]] || fail "unexpanded variable in: $command"
read -ra words <<<"$command"
output=$(cd "$tmp/etc" && env -u TLSOCKS_PASSWORD timeout 20 "${words[@]}" --check 2>&1) ||
  fail "the unit's command line fails the check: $output"
[[ $output == "tlsocks: configuration is good" ]] || fail "unexpected output: $output"
echo "ok: ${words[*]} --check"
