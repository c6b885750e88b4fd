#!/usr/bin/env bash
# Python with python-socks reaches the proxy directly over TLS and fetches a
# file from a loopback HTTP server through it. python-socks with credentials
# offers two methods (00 02).
#   python-socks.sh TLSOCKS CERT_DIR CASE
# CASE:
#   method-list      proxy with --accept-method-lists: the file arrives byte
#                    for byte, once by host name and once by IPv4 address.
#   method-list-off  proxy without that option: the connection is closed
#                    after the greeting.
TLSOCKS=$1 CERTS=$2 CASE=$3
source "$(dirname "$0")/lib.sh"

fetch() {  # HOST OUTPUT
  timeout 60 "$PY" "$(dirname "$0")/fetch.py" "$proxy_port" "$CERTS/server.crt" \
    "$proxy_user" "$proxy_password" "$1" "$http_port" /blob "$2" 2>>"$work/fetch.log"
}

start_http
make_file blob 3000000
case $CASE in
method-list)
  start_proxy --accept-method-lists
  for host in localhost 127.0.0.1; do
    fetch "$host" "$work/fetched" || fail "python-socks could not fetch by $host"
    cmp "$work/www/blob" "$work/fetched" || fail "the file fetched by $host differs"
    rm "$work/fetched"
  done
  expect_trace ProxySession::sendServerVersion
  wait_trace_count "ProxySession Destroy" 2 ;;
method-list-off)
  start_proxy
  ! fetch localhost "$work/fetched" || fail "python-socks got through a proxy that should refuse it"
  grep -q 'Connection closed unexpectedly' "$work/fetch.log" ||
    fail "python-socks failed for another reason than the closed connection"
  wait_trace_count "ProxySession Destroy" 1
  expect_trace ! ProxySession::sendServerVersion
  ! grep -q 'GET /blob' "$work/http.log" || fail "the request reached the HTTP server" ;;
*)
  fail "unknown case '$CASE'" ;;
esac
echo "ok: $CASE"
