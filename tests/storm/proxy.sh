# Sourced by the bench scripts: starts one tlsocks on a free loopback port
# and stops it on exit.
#
#   start_proxy TLSOCKS CERTS [COMMAND PREFIX...] [-- TLSOCKS OPTIONS...]
#   sets proxy_pid, port, work, user, password
#
# With output_reader=1 set before the call, the proxy's standard output is a
# pipe that a `cat` process (reader_pid) copies to proxy.out, so that a test
# can stop reading it (kill -STOP) and go on (kill -CONT).

# wait_listening PORT PID
source "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"

work=$(mktemp -d /tmp/tlsocks-bench.XXXXXX)
proxy_pid=
user=bench-user
password=bench-password-0123456789
printf '%s\n' "$password" >"$work/password"
# How the proxy learns the clients' user; a caller may name a users file instead.
credentials=(--user "$user" --password-file "$work/password")

reader_pid=
stop_proxy() {
  if [[ -n $proxy_pid ]]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  if [[ -n $reader_pid ]]; then kill -CONT "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true; fi
  reader_pid=
  proxy_pid=
  rm -rf "$work"
}
trap stop_proxy EXIT

start_proxy() {
  local tlsocks=$1 certs=$2 prefix=() options=()
  shift 2
  while (($#)) && [[ $1 != -- ]]; do prefix+=("$1"); shift; done
  (($#)) && shift
  options=("$@")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local output=$work/proxy.out
  if [[ ${output_reader:-0} == 1 ]]; then
    output=$work/proxy.fifo
    mkfifo "$output"
    cat "$output" >"$work/proxy.out" &
    reader_pid=$!
  fi
  "${prefix[@]}" "$tlsocks" --listen "127.0.0.1:$port" "${credentials[@]}" \
    --cert "$certs/server.crt" --key "$certs/server.key" --dh "$certs/dh2048.pem" "${options[@]}" \
    >"$output" 2>"$work/proxy.err" &
  proxy_pid=$!
  wait_listening "$port" "$proxy_pid" && return 0
  if kill -0 "$proxy_pid" 2>/dev/null; then
    echo "tlsocks is not listening on $port"
  else
    echo "tlsocks did not start:"; cat "$work/proxy.err"
  fi
  return 1
}
