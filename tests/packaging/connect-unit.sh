#!/usr/bin/env bash
# The user unit of tlsocks-connect: systemd-analyze finds nothing to complain
# about, and its command line, run as systemd would run it with the shipped
# example environment and a password file, gets past its options (a --help
# at its end shows it parsed them all).
#   connect-unit.sh UNIT TLSOCKS_CONNECT
set -euo pipefail
unit=$1 connect=$2
installed=/usr/bin/tlsocks-connect

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

value() {  # KEY: every value of KEY= in [Service], one per line
  sed -n "s/^$1=//p" "$unit"
}
[[ $(value EnvironmentFile) == '%h/.config/tlsocks-connect/env' ]] || fail "EnvironmentFile is not in ~/.config"
grep -qx 'WantedBy=default.target' "$unit" || fail "the user unit is not wanted by default.target"

# 1. systemd-analyze, on a copy that runs the binary under test, as a user unit.
mkdir -p "$tmp/unit" "$tmp/home/.config/tlsocks-connect"
sed "s|$installed|$connect|g" "$unit" >"$tmp/unit/tlsocks-connect.service"
set +e
report=$(HOME=$tmp/home timeout 60 systemd-analyze verify --user --man=no "$tmp/unit/tlsocks-connect.service" 2>&1)
status=$?
set -e
echo "$report"
# Without a user manager (a CI container) --user cannot run; the system
# manager's view of the same file is the fallback.
if ((status != 0)) && grep -qiE 'bus|runtime|XDG_RUNTIME_DIR' <<<"$report"; then
  report=$(timeout 60 systemd-analyze verify --man=no "$tmp/unit/tlsocks-connect.service" 2>&1) ||
    fail "systemd-analyze verify: $report"
elif ((status != 0)); then
  fail "systemd-analyze verify: status $status"
fi
! grep -q 'tlsocks-connect.service' <<<"$report" || fail "systemd-analyze verify complains: $report"

# 2. The command line: %h is the home folder, $TLSOCKS_CONNECT_OPTIONS the
#    example's value split at blanks.
home=$tmp/home
grep -vE '^(#|$)' "$(dirname "$unit")/tlsocks-connect.env.example" >"$home/.config/tlsocks-connect/env"
printf 'a password\n' >"$home/.config/tlsocks-connect/password"
while IFS='=' read -r key text; do
  text=${text#\"}
  export "$key=${text%\"}"
done <"$home/.config/tlsocks-connect/env"
[[ -n ${TLSOCKS_USER:-} && $TLSOCKS_CONNECT_OPTIONS == *--server* ]] || fail "the example sets no user or server"
# The example's pin is a placeholder: put a well-formed one in its place.
TLSOCKS_CONNECT_OPTIONS=${TLSOCKS_CONNECT_OPTIONS//sha256:REPLACE-WITH-THE-SERVERS-PIN/sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=}
command=$(value ExecStart)
command=${command//%h/$home}
command=${command//'$TLSOCKS_CONNECT_OPTIONS'/$TLSOCKS_CONNECT_OPTIONS}
command=${command//$installed/$connect}
[[ $command != *'$'* && $command != *%* ]] || fail "unexpanded variable in: $command"
read -ra words <<<"$command"
output=$(env -u TLSOCKS_PASSWORD timeout 20 "${words[@]}" --help 2>&1) || fail "the unit's command line is refused: $output"
[[ $output == Usage:* ]] || fail "unexpected output: $output"
echo "ok: ${words[*]}"
