#!/usr/bin/env bash
# The usage text, the manual page and the program agree on the options:
# every option the program knows is in --help and in the manual page and
# nothing else is; every option --help shows is accepted; every setting
# shows its default; the environment variables are named. It serves both
# programs, tlsocks and tlsocks-connect.
#   help.sh PROGRAM MANPAGE OPTION_SOURCE
set -euo pipefail
tlsocks=$1 manpage=$2 source=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

help=$(timeout 10 "$tlsocks" --help)

# Long options as the program's option table declares them.
known=$(grep -oE '^\s*\{"[a-z0-9-]+", (no|required)_argument' "$source" |
  grep -oE '"[a-z0-9-]+"' | tr -d '"' | sed 's/^/--/' | sort)
[[ -n $known ]] || { echo "FAIL: no option table in $source" >&2; exit 1; }
in_help=$(grep -oE '^ +(-[A-Za-z], )?--[a-z0-9-]+' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort)
# In the manual page every option heads a .TP paragraph.
in_manual=$(awk 'previous == ".TP" { print } { previous = $0 }' "$manpage" |
  sed 's/\\-/-/g' | grep -oE -- '--[a-z0-9-]+' | sort -u)

[[ $known == "$in_help" ]] || fail "options in the program and in --help differ:
$(diff <(echo "$known") <(echo "$in_help"))"
[[ $known == "$in_manual" ]] || fail "options in the program and in the manual page differ:
$(diff <(echo "$known") <(echo "$in_manual"))"

# A sample value for each kind of argument that --help names.
sample() {
  case $1 in
  HOST:PORT) echo 127.0.0.1:8043 ;;
  NAME=HOST:PORT) echo site.example=127.0.0.1:8443 ;;
  '1|2') echo 2 ;;
  IP) echo 127.0.0.1 ;;
  SECONDS | N) echo 30 ;;
  BYTES) echo 16384 ;;
  BITS) echo 64 ;;
  VERSION) echo 1.3 ;;
  RULE) echo private ;;
  NAME) echo bob ;;
  PIN) echo sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= ;;
  *) echo sample ;;
  esac
}

while read -r option argument; do
  # The option is accepted: parsing goes on to --help, which ends the run.
  args=("$option")
  [[ -n $argument ]] && args+=("$(sample "$argument")")
  if ! timeout 10 "$tlsocks" "${args[@]}" --help >/dev/null 2>&1; then
    fail "$option from --help is refused"
  fi
  # Its description, up to the next option line or blank line, names a default.
  case $option in
  --check | --help | --version | --hash-password | --print-pin | --print-certificate) continue ;;
  esac
  block=$(awk -v opt="$option" '
    $0 ~ "^ +(-[A-Za-z], )?" opt "( |$)" { inside = 1; print; next }
    inside && ($0 ~ /^ +(-[A-Za-z], )?--/ || $0 ~ /^$/ || $0 ~ /^[A-Z]/) { exit }
    inside { print }' <<<"$help")
  grep -q 'default' <<<"$block" || fail "--help shows no default for $option"
done < <(grep -oE '^ +(-[A-Za-z], )?--[a-z0-9-]+( [A-Z0-9:=|]+)?' <<<"$help" |
  sed -E 's/^ +(-[A-Za-z], )?//')

for variable in TLSOCKS_USER TLSOCKS_PASSWORD; do
  grep -qE "^ +$variable " <<<"$help" || fail "--help does not list $variable under Environment"
  grep -q "$variable" "$manpage" || fail "the manual page does not name $variable"
done
exit $failed
