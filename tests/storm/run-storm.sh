#!/usr/bin/env bash
# Abuse storm against one tlsocks process, ideally built with AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
#   run-storm.sh [--quick] [--permissive] [--half-close] [--controls] [--threads] [--proxy-protocol]
#                [--client-certificates] [--shared-port] [--udp] [--tlsocks BIN] [--storm BIN]
#                [--certs DIR]
#                [-- storm options]
#
# Starts the proxy on a free loopback port, runs `tlsocks-storm storm` against
# it, and passes only if the storm passes (every good client's bytes exact,
# every refusal a silent close, sessions created == destroyed, descriptors and
# RSS back at their level after warm-up), the proxy is still alive, and no
# sanitizer report appeared on its standard error or in its log files.
# --quick is the bounded form that CTest runs. --permissive starts the proxy
# with --allow-no-auth and --accept-method-lists, and the clients know it.
# --controls turns every control of an internet-facing proxy on (time limits,
# session caps, destination rules, error replies, the metrics endpoint, the
# packaged service's full-record relay buffer), and
# then adds a run of silent connections that the handshake limit must cut
# while good clients keep their session rate, and a run of idle connections
# to the metrics endpoint, re-opened as they are cut, beside scrapes that
# must all be answered. --proxy-protocol puts the proxy behind a
# (simulated) balancer: every connection starts with a PROXY header, and
# slow, oversized and garbage headers join the mix. --client-certificates
# starts the proxy with --client-ca and --client-crl of the test CA: every
# storm client presents alice's certificate, and clients that present none,
# one the proxy must refuse (unknown issuer, expired, revoked, not for
# clients) or a chain of 200 certificates join the mix; the proxy's trace
# lines and counter must name each refusal once, for its reason.
# --shared-port shares the proxy's port with a website: it runs with
# --fallback to the storm's own web server (PROXY header version 2 first)
# and --pass-sni pass.storm= the storm's plain echo (and down.storm= a closed
# port); browsers, scanners, uploads to a web server that stops reading,
# hellos passed on or not, trickling and passed on to nothing join the mix,
# and every one of them must show in the trace, the access log and the
# counters (with --controls) exactly once, as what it is.
# --udp serves UDP ASSOCIATE with small limits (200 datagrams a second, 16
# destinations, 3 s idle) and a name server of the storm's own that holds
# every query until the round is over: good associations in both forms,
# checked byte for byte, beside floods, too many destinations, other senders
# at the relay port, idle associations, names that hang and strangers at
# the outbound port; the drop counters, idle trace lines and access lines
# must show what those clients caused. The proxy also races addresses and
# takes IPv6 requests: CONNECT to names of 16 addresses (all refusing but
# one, or all) and to ::1 join the mix.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quick=0
tlsocks=$root/build-storm-asan/tlsocks
storm=$root/build-storm-asan/tests/storm/tlsocks-storm
certs=$root/build-storm-asan/tests/certs
extra=()
controls=0
handshake_limit=20
metrics_port=
proxy_args=()
storm_args=()
# Options of every tlsocks-storm mode run here.
mode_args=()
header_kinds=0
client_certificates=0
shared_port=0
udp=0
# Where the proxy asks names: a loopback port where nothing answers (with
# --udp, the storm's own name server).
name_server=127.0.0.1:9
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
while (($#)); do
  case $1 in
    --quick) quick=1; shift ;;
    --permissive) proxy_args+=(--allow-no-auth --accept-method-lists); storm_args+=(--permissive 1); shift ;;
    # Every end of stream is passed on: quitters, resets and relays that
    # end from either side must still end their sessions.
    --half-close) proxy_args+=(--half-close); shift ;;
    # Sessions spread over four event loops.
    --threads) proxy_args+=(--threads 4); shift ;;
    --controls)
      controls=1
      # The storm's destinations listen on ephemeral loopback ports: the
      # rules allow them and deny every other private destination.
      proxy_args+=(--handshake-timeout "$handshake_limit" --idle-timeout 60 --max-sessions 20000
                   --max-pending-per-address 1000 --error-replies
                   --deny-destination private:1-1023 --deny-destination 10.0.0.0/8
                   --allow-destination 127.0.0.0/8 --relay-buffer 65536)
      storm_args+=(--error-replies 1)
      metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      proxy_args+=(--metrics-listen "127.0.0.1:$metrics_port")
      shift ;;
    # Behind a balancer: every client's connection starts with a PROXY
    # header, and clients with slow, oversized and garbage headers join in.
    --proxy-protocol)
      proxy_args+=(--proxy-protocol)
      mode_args+=(--proxy-protocol 1)
      header_kinds=1
      shift ;;
    # Clients must present a certificate; bad ones join the mix.
    --client-certificates) client_certificates=1; shift ;;
    # One port for the proxy and a website; some server names passed on.
    --shared-port) shared_port=1; shift ;;
    # UDP ASSOCIATE served, with small limits; UDP kinds join the mix.
    --udp) udp=1; shift ;;
    --tlsocks) tlsocks=$2; shift 2 ;;
    --storm) storm=$2; shift 2 ;;
    --certs) certs=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "run-storm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

source "$here/proxy.sh"
fresh_users=8
if ((controls)); then
  # The clients' user comes from a users file, beside a few others, so every
  # login (the wrong ones above all) goes through the verifier's threads.
  (umask 077
   {
   for name in "$user" ops backup monitor; do
     secret=$password
     [[ $name == "$user" ]] || secret=$name-$RANDOM$RANDOM
     printf '%s\n' "$secret" | "$tlsocks" --hash-password "$name"
   done
   # Users whose one login comes during a flood of wrong ones: first logins.
   for i in $(seq "$fresh_users"); do
     printf '%s\n' "first-login-$i" | "$tlsocks" --hash-password "first$i"
   done
   } >"$work/users")
  credentials=(--users-file "$work/users")
  # Every session's access line, whatever way it ends.
  proxy_args+=(--access-log "$work/access.log")
fi
if ((shared_port)); then
  if ((header_kinds)); then
    echo "run-storm.sh: --shared-port checks the clients' own addresses: not with --proxy-protocol" >&2; exit 2
  fi
  # The storm listens on these itself; nothing listens on the closed one.
  web_port=$(free_port); pass_port=$(free_port); closed_port=$(free_port)
  proxy_args+=(--fallback "127.0.0.1:$web_port" --fallback-proxy-protocol 2
               --pass-sni "pass.storm=127.0.0.1:$pass_port" --pass-sni "down.storm=127.0.0.1:$closed_port")
  storm_args+=(--web-port "$web_port" --pass-port "$pass_port")
  if ((controls)); then
    storm_args+=(--handshake-limit "$handshake_limit" --access-log "$work/access.log" --metrics-port "$metrics_port")
  fi
fi
if ((client_certificates)); then
  proxy_args+=(--client-ca "$certs/ca.crt" --client-crl "$certs/client.crl")
  mode_args+=(--client-cert "$certs/client.crt" --client-key "$certs/client.key")
  storm_args+=(--client-certs "$certs")
  # Refusals are counted by reason, beside the trace lines.
  if [[ -z $metrics_port ]]; then
    metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    proxy_args+=(--metrics-listen "127.0.0.1:$metrics_port")
  fi
  storm_args+=(--metrics-port "$metrics_port")
fi
if ((udp)); then
  if ((header_kinds)); then
    echo "run-storm.sh: --udp checks the clients' own addresses at the relay port: not with --proxy-protocol" >&2; exit 2
  fi
  udp_limits=(--udp-rate 200 --udp-max-destinations 16 --udp-idle-timeout 3)
  proxy_args+=(--udp "${udp_limits[@]}" --race-addresses --accept-ipv6-requests)
  if ((controls)); then
    # The rules allow 127.0.0.0/8 alone: the IPv6 requests go to ::1.
    proxy_args+=(--allow-destination ::1)
  else
    proxy_args+=(--handshake-timeout "$handshake_limit" --idle-timeout 60 --access-log "$work/access.log")
  fi
  name_port=$(python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  name_server=127.0.0.1:$name_port
  if [[ -z $metrics_port ]]; then
    metrics_port=$(free_port)
    proxy_args+=(--metrics-listen "127.0.0.1:$metrics_port")
  fi
  storm_args+=(--name-port "$name_port" "${udp_limits[@]}" --metrics-port "$metrics_port"
               --access-log "$work/access.log")
fi
output_reader=1 # the stall phase stops reading the proxy's output
# Storm clients name no host that needs a name server; should one slip in, it
# goes to a loopback port where nothing answers, never to the machine's own.
# Small quarantine: freed memory is still checked for use after free, but the
# quarantine fills during warm-up, so RSS can be compared afterwards.
start_proxy "$tlsocks" "$certs" env \
  ASAN_OPTIONS="log_path=$work/asan:quarantine_size_mb=8:detect_leaks=1:halt_on_error=1" \
  UBSAN_OPTIONS="log_path=$work/ubsan:print_stacktrace=1:halt_on_error=1" \
  -- --name-server "$name_server" "${proxy_args[@]}"

# The mix runs three times: two warm-up rounds, then the measured one.
if ((quick)); then
  sizes=(--good 64 --garbage 64 --tls-garbage 96 --quit 192 --slow 12 --refused 56 --wrong 40 --long 36
         --slow-reader 8 --dear-hello 30 --fire-hose 4 --threads 8)
else
  sizes=(--good 400 --garbage 400 --tls-garbage 600 --quit 960 --slow 40 --refused 280 --wrong 200 --long 120
         --slow-reader 40 --dear-hello 200 --fire-hose 16 --threads 16)
fi
if ((header_kinds)); then
  if ((quick)); then
    sizes+=(--header-slow 24 --header-long 24 --header-garbage 36)
  else
    sizes+=(--header-slow 120 --header-long 120 --header-garbage 180)
  fi
fi
if ((client_certificates)); then
  if ((quick)); then sizes+=(--bad-cert 96); else sizes+=(--bad-cert 480); fi
fi
if ((shared_port)); then
  if ((quick)); then
    sizes+=(--browser 48 --scanner 48 --stalled-fallback 8 --passthrough 36 --other-name 36 --trickle 12
            --backend-down 12)
  else
    sizes+=(--browser 240 --scanner 240 --stalled-fallback 24 --passthrough 180 --other-name 180 --trickle 36
            --backend-down 60)
  fi
fi
if ((udp)); then
  if ((quick)); then
    sizes+=(--udp-good 24 --udp-flood 6 --udp-spread 8 --udp-other-address 6 --udp-other-port 6 --udp-idle 8
            --udp-hanging-name 8 --udp-stranger 8 --many-addresses 12 --ipv6-request 12
            --silent-addresses 4)
  else
    sizes+=(--udp-good 120 --udp-flood 24 --udp-spread 32 --udp-other-address 24 --udp-other-port 24
            --udp-idle 24 --udp-hanging-name 32 --udp-stranger 32 --many-addresses 60 --ipv6-request 60
            --silent-addresses 16)
  fi
fi
rss_bound=4096
# Each session writes about 400 bytes of trace: 300 are twice what a pipe holds.
stall_sessions=300

status=0
"$storm" storm --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --rss-bound-kb "$rss_bound" --warm-up-rounds 2 "${sizes[@]}" "${storm_args[@]}" "${mode_args[@]}" "${extra[@]}" || status=1

# Then the proxy's output stops being read while good clients keep coming.
"$storm" stall --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
  --pid "$proxy_pid" --trace "$work/proxy.out" --reader-pid "$reader_pid" \
  --sessions "$stall_sessions" --threads 8 "${mode_args[@]}" || status=1

if ((controls)); then
  "$storm" silent --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
    --pid "$proxy_pid" --trace "$work/proxy.out" --handshake-limit "$handshake_limit" \
    --silent 2000 --sources 20 --threads 8 "${mode_args[@]}" || status=1
  # 200 idle connections to the metrics endpoint (three times its places)
  # from 20 addresses: 10 each, more than one address may hold.
  "$storm" metrics --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
    --pid "$proxy_pid" --trace "$work/proxy.out" --metrics-port "$metrics_port" \
    --idle 200 --sources 20 --duration-ms 6000 "${mode_args[@]}" || status=1
fi

if ((controls)); then
  # Password guessers from one address (and, behind a balancer, one /64)
  # beside users logging in for the first time.
  "$storm" loginflood --proxy "127.0.0.1:$port" --user "$user" --password "$password" \
    --pid "$proxy_pid" --trace "$work/proxy.out" --fresh-users "$fresh_users" \
    --flood-threads 8 "${mode_args[@]}" || status=1
fi

if ((controls || udp)); then
  # One access line per session, each with its ten fields (and with --udp
  # the two datagram counts).
  fields=10
  ((udp)) && fields=12
  for _ in $(seq 100); do
    [[ $(wc -l <"$work/access.log") == $(grep -c '^ProxySession Destroy$' "$work/proxy.out") ]] && break
    sleep 0.1
  done
  lines=$(wc -l <"$work/access.log")
  sessions=$(grep -c '^ProxySession Destroy$' "$work/proxy.out")
  malformed=$(awk -v fields="$fields" 'NF != fields || $1 !~ /^time=/ || $10 !~ /^ms=[0-9]+$/ ||
    (fields == 12 && ($11 !~ /^datagrams-up=[0-9]+$/ || $12 !~ /^datagrams-down=[0-9]+$/))' "$work/access.log" | wc -l)
  echo "access log: $lines lines for $sessions sessions, $malformed malformed"
  [[ $lines == "$sessions" && $malformed == 0 ]] || status=1
fi

if ! kill -0 "$proxy_pid" 2>/dev/null; then
  echo "tlsocks is no longer running"; status=1
fi
reports=$( (cat "$work/proxy.err"; cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null) |
  grep -E 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: ' || true)
if [[ -n $reports ]]; then
  echo "sanitizer reports:"; echo "$reports"
  cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null | head -60
  status=1
else
  echo "sanitizer reports: none (stderr and log files checked while the proxy runs)"
fi
echo "proxy stdout: $(wc -l <"$work/proxy.out") lines; stderr: $(wc -c <"$work/proxy.err") bytes"
exit $status
