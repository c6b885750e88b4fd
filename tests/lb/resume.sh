#!/usr/bin/env bash
# TLS resumption across a fleet: Debian's HAProxy in TCP mode, round robin,
# in front of three tlsocks instances, each with /metrics of its own;
# tlsocks-connect in front of HAProxy and curl fetching through it, one
# session after another. Run twice:
#   - each instance with a ticket key of its own (a file of its own, which
#     is what a key of the process's own amounts to, and which shows the
#     handshake counters in the metrics): tlsocks-connect keeps one
#     session (the last ticket it was given) and round robin sends the next
#     connection to another instance, which cannot open that ticket. Every
#     instance makes full handshakes and none resumes;
#   - all three with one --ticket-key-file: the first contact is the only
#     full handshake; after it every instance resumes the ticket another
#     issued.
# Passes when the counts of tlsocks_tls_handshakes_total{resumed=...} say so,
# every fetch arrived whole, and the full handshakes are strictly fewer with
# the shared file. The per-instance counts are printed either way.
#
#   resume.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR
TLSOCKS=$1 CONNECT=$2 CERTS=$3
source "$(dirname "$0")/../clients/lib.sh"
command -v haproxy >/dev/null || fail "haproxy is not installed (scripts/install-deps.sh test)"

sessions=12

start_http
make_file blob 20000
printf '%s\n' "$proxy_password" >"$work/password"
pin=$("$TLSOCKS" --print-pin --cert "$CERTS/server.crt")
# Two keys: the first seals tickets, the second is only accepted. Made
# owner-only, as the server demands.
(
  umask 077
  for key in 1 2; do openssl rand 80 | base64 -w0 && echo; done >"$work/ticket-keys"
  for n in 1 2 3; do openssl rand 80 | base64 -w0 >"$work/own-key-$n"; done
)

# handshakes PORT RESUMED: the instance's count of full (false) or resumed
# (true) handshakes.
handshakes() {
  local value
  value=$(curl --silent --max-time 5 "http://127.0.0.1:$1/metrics" |
    awk -v series="tlsocks_tls_handshakes_total{resumed=\"$2\"}" '$1 == series { print $2 }')
  [[ $value =~ ^[0-9]+$ ]] || fail "instance metrics on port $1 show no $2 handshake count: '$value'"
  echo "$value"
}

# run PHASE [TLSOCKS OPTION...]: three instances with the options, HAProxy and
# tlsocks-connect in front, $sessions fetches one after another; sets full[n],
# resumed[n] (n = 1..3) and full_total, resumed_total; stops them all again.
run() {
  local n i first_pid
  phase=$1 # (not "name": the launchers see start_on_free_port's own)
  shift
  instance_options=("$@")
  first_pid=${#pids[@]}
  metrics_ports=()
  instance_ports=()
  for n in 1 2 3; do
    instance=$phase$n
    launch_instance() {
      metrics_port=$(free_port)
      # Ended from outside, never stopped: a leak report would be noise.
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        timeout "$LIFETIME" "$TLSOCKS" --listen "127.0.0.1:$1" \
        --cert "$CERTS/server.crt" --key "$CERTS/server.key" --dh "$CERTS/dh2048.pem" \
        --user "$proxy_user" --password-file "$work/password" \
        --metrics-listen "127.0.0.1:$metrics_port" "${instance_options[@]//@N@/$n}" >"$work/$instance.log" 2>&1 &
    }
    start_on_free_port "$instance" '^Exception: (bind|metrics listen):' launch_instance
    wait_listening "$metrics_port" "${pids[-1]}" || fail "$instance serves no metrics"
    instance_ports+=("$listening_port")
    metrics_ports+=("$metrics_port")
  done

  launch_haproxy() {
    # No health checks: every connection HAProxy makes to an instance is a
    # client's, so the counts are the sessions' alone.
    cat >"$work/haproxy-$phase.cfg" <<CONF
global
  maxconn 100

defaults
  mode tcp
  timeout connect 2s
  timeout client 30s
  timeout server 30s

frontend tlsocks
  bind 127.0.0.1:$1
  default_backend instances

backend instances
  balance roundrobin
  server one 127.0.0.1:${instance_ports[0]}
  server two 127.0.0.1:${instance_ports[1]}
  server three 127.0.0.1:${instance_ports[2]}
CONF
    timeout "$LIFETIME" haproxy -db -f "$work/haproxy-$phase.cfg" >"$work/haproxy-$phase.log" 2>&1 &
  }
  start_on_free_port "haproxy-$phase" 'cannot bind socket' launch_haproxy
  lb_port=$listening_port

  launch_connect() {
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      TLSOCKS_USER=$proxy_user timeout "$LIFETIME" "$CONNECT" --listen "127.0.0.1:$1" \
      --server "127.0.0.1:$lb_port" --pin "$pin" --password-file "$work/password" \
      >"$work/connect-$phase.log" 2>&1 &
  }
  start_on_free_port "connect-$phase" '^Exception: bind:' launch_connect
  connect_port=$listening_port

  for ((i = 1; i <= sessions; i++)); do
    curl_through "$connect_port"
    ((curl_status == 0)) || fail "$phase: fetch $i failed with status $curl_status: $(cat "$work/curl.log")"
    cmp -s "$work/www/blob" "$work/fetched" || fail "$phase: fetch $i differs"
  done
  ! grep -v ': listening on ' "$work/connect-$phase.log" | grep -q . ||
    fail "$phase: tlsocks-connect reported a failure"

  # An instance may count a session as it ends, a moment after curl is done:
  # up to 5 s until every session is counted.
  for ((i = 0; i < 50; i++)); do
    full_total=0 resumed_total=0
    for n in 1 2 3; do
      full[n]=$(handshakes "${metrics_ports[n - 1]}" false)
      resumed[n]=$(handshakes "${metrics_ports[n - 1]}" true)
      full_total=$((full_total + full[n])) resumed_total=$((resumed_total + resumed[n]))
    done
    ((full_total + resumed_total >= sessions)) && break
    sleep 0.1
  done
  for n in 1 2 3; do
    echo "$phase: instance $n: ${full[n]} full, ${resumed[n]} resumed handshakes"
  done
  ((full_total + resumed_total == sessions)) ||
    fail "$phase: $((full_total + resumed_total)) handshakes counted for $sessions sessions"

  for pid in "${pids[@]:first_pid}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]:first_pid}"; do wait "$pid" 2>/dev/null || true; done
}

declare -a full resumed

run own --ticket-key-file "$work/own-key-@N@"
own_full=$full_total
for n in 1 2 3; do
  ((full[n] >= 1)) || fail "own keys: instance $n made no full handshake"
done
# tlsocks-connect offers the one ticket it holds, the last instance's; the
# next connection goes to another instance, which cannot open it.
((resumed_total == 0)) || fail "own keys: $resumed_total handshakes resumed a ticket another instance issued"

run shared --ticket-key-file "$work/ticket-keys"
shared_full=$full_total
for n in 1 2 3; do
  ((resumed[n] >= 1)) || fail "shared keys: instance $n resumed no session"
done
((full_total <= 1)) || fail "shared keys: $full_total full handshakes, at most the first contact's expected"
((shared_full < own_full)) ||
  fail "no fewer full handshakes with the shared file ($shared_full) than without ($own_full)"

echo "ok: full handshakes for $sessions sessions: $own_full with a key per instance, $shared_full with a shared file"
