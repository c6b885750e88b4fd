#!/usr/bin/env bash
# Runs one command and checks its exit status and its output.
#   expect.sh STATUS STDOUT STDERR DIR -- COMMAND...
# STDOUT and STDERR are extended regular expressions that the whole output
# must match as one line, or "-" for no output at all. DIR is the working
# directory, or "@empty" for a fresh empty one. TLSOCKS_USER and
# TLSOCKS_PASSWORD are cleared first, so only what the case sets counts
# (use "env NAME=VALUE ..." in COMMAND).
set -uo pipefail
status=$1 want_out=$2 want_err=$3 dir=$4
shift 4
[[ $1 == -- ]] && shift
unset TLSOCKS_USER TLSOCKS_PASSWORD

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[[ $dir == @empty ]] && dir=$tmp/empty && mkdir "$dir"

# Bounded: should the command start serving instead of ending, it is stopped.
(cd "$dir" && timeout 20 "$@") >"$tmp/out" 2>"$tmp/err"
got=$?
failed=0

check_output() {  # NAME FILE WANT
  local lines
  lines=$(wc -l <"$2")
  if [[ $3 == - ]]; then
    [[ ! -s $2 ]] && return 0
    echo "$1: expected nothing" >&2
  elif ((lines == 1)) && grep -qxE -- "$3" "$2"; then
    return 0
  else
    echo "$1: expected one line matching: $3" >&2
  fi
  echo "$1 was:" >&2
  cat "$2" >&2
  failed=1
}

if [[ $got != "$status" ]]; then
  echo "exit status $got, expected $status" >&2
  failed=1
fi
check_output stdout "$tmp/out" "$want_out"
check_output stderr "$tmp/err" "$want_err"
exit $failed
