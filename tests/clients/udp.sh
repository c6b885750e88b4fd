#!/usr/bin/env bash
# A SOCKS5 UDP client (tests/clients/dns-ask.py, RFC 1928 as written: its
# UDP ASSOCIATE names the port it sends from) asks a loopback DNS server
# (tests/clients/dns.py: any A query gets 192.0.2.53) through the proxy and
# checks each answer byte for byte.
#   udp.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR CASE
# CASE:
#   relay-port  the client over TLS (certificate checked, user and
#               password) straight to the proxy with --udp: the request
#               inside TLS, the datagrams in clear to the relay port the
#               reply names. Three answers; the access log shows one
#               association at that port, three datagrams each way.
#   in-stream   the client in plain SOCKS5 to tlsocks-connect, which carries
#               the datagrams inside its TLS connection to the proxy with
#               --udp: the same answers and association.
#   off         through tlsocks-connect to the proxy without --udp: the
#               client hears "command not supported" (07), the proxy
#               refuses the request and nothing reaches the DNS server.
TLSOCKS=$1 CONNECT=$2 CERTS=$3 CASE=$4
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
answer=192.0.2.53 queries=3

case $CASE in
relay-port | in-stream) udp_option=(--udp) ;;
off) udp_option=() ;;
*) fail "unknown case '$CASE'" ;;
esac

start_dns "$answer"

start_proxy --access-log "$work/access.log" "${udp_option[@]}"

if [[ $CASE == relay-port ]]; then
  client_to=("$proxy_port" "$dns_port" "$answer" "$queries" "$CERTS/server.crt" "$proxy_user" "$work/password")
else
  start_connect
  client_to=("$connect_port" "$dns_port" "$answer" "$queries")
fi

set +e
timeout 20 "$PY" "$here/dns-ask.py" "${client_to[@]}" >"$work/client.log" 2>&1
status=$?
set -e

# The session is logged when it ends, just after the client has gone.
for ((i = 0; i < 50; i++)); do
  [[ -s $work/access.log ]] && break
  sleep 0.1
done
[[ -s $work/access.log ]] || fail "the proxy logged no session"
(($(wc -l <"$work/access.log") == 1)) || fail "the access log does not hold one session"
if [[ $CASE == off ]]; then
  ((status == 2)) && grep -qx 'refused: reply 7' "$work/client.log" ||
    fail "the client was not told 'command not supported' (status $status)"
  # tlsocks-connect says why on a thread of its own: it may follow the reply.
  for ((i = 0; i < 50; i++)); do
    grep -q -- '--udp' "$work/connect.log" && break
    sleep 0.1
  done
  grep -q -- '--udp' "$work/connect.log" || fail "tlsocks-connect did not say why"
  expect_trace 'ProxySession::readConnectRequest iner'
  expect_trace ! ProxySession::udpAssociate
  grep -q ' outcome=refused:request step=request ' "$work/access.log" ||
    fail "the proxy did not refuse the request: $(cat "$work/access.log")"
  ! grep -q '^query' "$work/dns.log" || fail "a query reached the DNS server"
else
  ((status == 0)) || fail "the client failed with status $status"
  (($(grep -c '^answer [0-9]* ok$' "$work/client.log") == queries)) || fail "the client did not get each answer once"
  (($(grep -c '^query type 1 from 127\.0\.0\.1:' "$work/dns.log") == queries)) ||
    fail "the DNS server did not see each query once"
  expect_trace ProxySession::udpAssociate
  line=$(cat "$work/access.log")
  [[ $line == *" user=$proxy_user "*" step=udp "*" datagrams-up=$queries datagrams-down=$queries" ]] ||
    fail "the access log does not show the association: $line"
  if [[ $CASE == relay-port ]]; then
    relay=$(sed -n 's/^relay //p' "$work/client.log")
    [[ $line == *" connected=$relay "* ]] || fail "the access log does not name the relay port $relay: $line"
  else
    # No relay port: the datagrams went inside the TLS connection.
    [[ $line == *" connected=- "* ]] || fail "the proxy opened a relay port: $line"
  fi
fi
echo "ok: $CASE"
