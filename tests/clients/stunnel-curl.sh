#!/usr/bin/env bash
# curl speaks SOCKS5 to a local stunnel in client mode, which carries it over
# TLS to the proxy; curl then fetches a file from a loopback HTTP server
# through the proxy.
#   stunnel-curl.sh TLSOCKS CERT_DIR CASE
# CASE:
#   method-list      curl logs in and offers three methods (00 01 02); the
#                    proxy runs with --accept-method-lists: the file arrives
#                    byte for byte.
#   method-list-off  the same curl against a proxy without that option: the
#                    proxy closes the connection after the greeting.
#   no-auth          curl --socks5-basic without credentials offers only 00;
#                    the proxy runs with --allow-no-auth: the file arrives.
#   no-auth-off      the same curl against a proxy without --allow-no-auth:
#                    refused.
#   refused-reason   curl asks for a port where nothing listens; the proxy
#                    runs with --error-replies: curl reports the refusal.
#   denied-reason    the same with --deny-destination private: curl reports
#                    that the ruleset does not allow it.
#   ipv6-address     curl --socks5 (not -hostname) fetches http://[::1]:PORT
#                    from an HTTP server on ::1: it sends the address itself
#                    (address type 4); the proxy runs with
#                    --accept-ipv6-requests and an access log: the file
#                    arrives byte for byte, the log shows dest=[::1]:PORT.
#   ipv6-address-off the same curl against a proxy without that option but
#                    with --error-replies: curl reports reply 8, address
#                    type not supported.
TLSOCKS=$1 CERTS=$2 CASE=$3
source "$(dirname "$0")/lib.sh"

case $CASE in
method-list)
  proxy_options=(--accept-method-lists)
  curl_options=(--proxy-user "$proxy_user:$proxy_password")
  outcome=fetch method_line=ProxySession::sendServerVersion ;;
method-list-off)
  proxy_options=()
  curl_options=(--proxy-user "$proxy_user:$proxy_password")
  outcome=refused ;;
no-auth)
  proxy_options=(--allow-no-auth)
  curl_options=(--socks5-basic)
  outcome=fetch method_line=ProxySession::sendServerVersionNoAuth ;;
no-auth-off)
  proxy_options=()
  curl_options=(--socks5-basic)
  outcome=refused ;;
refused-reason)
  proxy_options=(--accept-method-lists --error-replies)
  curl_options=(--proxy-user "$proxy_user:$proxy_password")
  outcome=reason reason='(5)' ;;
denied-reason)
  proxy_options=(--accept-method-lists --error-replies --deny-destination private)
  curl_options=(--proxy-user "$proxy_user:$proxy_password")
  outcome=reason reason='(2)' ;;
ipv6-address)
  proxy_options=(--accept-method-lists --accept-ipv6-requests --access-log "$work/access.log")
  curl_options=(--globoff --proxy-user "$proxy_user:$proxy_password")
  http_address=::1 target_host='[::1]'
  outcome=fetch method_line=ProxySession::sendServerVersion ;;
ipv6-address-off)
  proxy_options=(--accept-method-lists --error-replies)
  curl_options=(--globoff --proxy-user "$proxy_user:$proxy_password")
  http_address=::1 target_host='[::1]'
  outcome=reason reason='(8)' ;;
*)
  fail "unknown case '$CASE'" ;;
esac

start_http "${http_address:-127.0.0.1}"
make_file blob 3000000
start_proxy "${proxy_options[@]}"
start_stunnel

[[ $outcome == reason && -z ${target_host:-} ]] && target_port=$(free_port)
curl_through "$stunnel_port" "${curl_options[@]}"
status=$curl_status

if [[ $outcome == fetch ]]; then
  ((status == 0)) || fail "curl failed with status $status"
  cmp "$work/www/blob" "$work/fetched" || fail "the fetched file differs"
  expect_trace "$method_line"
  expect_trace ProxySession::readConnectRequest
  # curl closes its end once the file is in; the session must go with it.
  wait_trace_count "ProxySession Destroy" 1
  if [[ $CASE == ipv6-address ]]; then
    for ((i = 0; i < 50; i++)); do
      grep -q ' dest=' "$work/access.log" 2>/dev/null && break
      sleep 0.1
    done
    grep -qF " dest=[::1]:$http_port " "$work/access.log" ||
      fail "the access log does not show dest=[::1]:$http_port: $(cat "$work/access.log" 2>/dev/null)"
    grep -q 'GET /blob' "$work/http.log" || fail "the HTTP server on ::1 did not serve the file"
  fi
elif [[ $outcome == reason ]]; then
  ((status != 0)) || fail "curl succeeded through a proxy that should refuse it"
  # curl names the SOCKS5 reply code it got (curl 8 also spells it out:
  # "connection refused", "not allowed by ruleset").
  # It names an IPv6 address without its URL brackets.
  host=${target_host:-localhost} host=${host#[} host=${host%]}
  grep -qF "Can't complete SOCKS5 connection to $host. $reason" "$work/curl.log" ||
    fail "curl did not report reply $reason: $(cat "$work/curl.log")"
  wait_trace_count "ProxySession Destroy" 1
else
  ((status != 0)) || fail "curl succeeded through a proxy that should refuse it"
  [[ ! -s $work/fetched ]] || fail "curl received data"
  wait_trace_count "ProxySession::readClientVersion inner" 1
  wait_trace_count "ProxySession Destroy" 1
  # Refused right after the greeting: no method chosen, no request read,
  # nothing reached the HTTP server.
  expect_trace ! ProxySession::sendServerVersion
  expect_trace ! ProxySession::sendServerVersionNoAuth
  expect_trace ! ProxySession::readConnectRequest
  ! grep -q 'GET /blob' "$work/http.log" || fail "the request reached the HTTP server"
fi
echo "ok: $CASE"
