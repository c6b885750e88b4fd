#!/usr/bin/env bash
# Real clients show a client certificate to a proxy that requires one
# (--client-ca) and fetch a file from a loopback HTTP server through it.
#   client-certs.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR CASE
# CASE, one per client:
#   s_client      openssl s_client -cert/-key, the SOCKS5 messages and the
#                 HTTP request written by hand in one go.
#   stunnel-curl  curl --socks5-basic through stunnel with cert = and key =.
#   python-socks  python-socks with the certificate in its TLS context
#                 (load_cert_chain).
#   connect       curl through tlsocks-connect --cert/--key.
# Each logs in with user name and password at one proxy with --client-ca
# ca.crt --client-crl client.crl, once with every certificate of the table
# below: alice's is taken, the file arrives byte for byte and the access log
# names her certificate; every other is refused in the TLS handshake, the
# trace line after the handshake's says why, the access log ends that
# session with outcome=refused:certificate and nothing reaches the HTTP
# server.
# Other cases:
#   login-by-certificate  python-socks and tlsocks-connect with alice's
#                 certificate and no user name (both then offer "no
#                 authentication" alone): refused by a proxy without
#                 --login-by-certificate, let in by one with it, where the
#                 access log knows them as user alice.
#   recipe        the client certificate recipe of docs/operating.md, run as
#                 it stands in an empty folder: the proxy takes the certificate it
#                 made for alice and refuses bob's, which it revoked.
TLSOCKS=$1 CONNECT=$2 CERTS=$3 CASE=$4
source "$(dirname "$0")/lib.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)

# Every certificate a client tries: its files without .crt/.key (- for
# none), then the reason the proxy gives for refusing it (none: taken).
certificate_table=(
  "$CERTS/client"
  "- none presented"
  "$CERTS/client-other unknown issuer"
  "$CERTS/client-expired expired"
  "$CERTS/client-bob revoked"
  "$CERTS/client-serveronly not for client authentication"
)

# attempt_CLIENT CERTIFICATE USER: one fetch of /blob into $work/fetched
# with that certificate (- for none), logged in as USER with the proxy's
# password (empty: no credentials); sets status (0: the file arrived).

attempt_s_client() {
  local options=()
  [[ $1 == - ]] || options=(-cert "$1.crt" -key "$1.key")
  "$PY" - "$2" "$proxy_password" "$http_port" >"$work/request" <<'PYEOF'
import socket, struct, sys
user, password, port = sys.argv[1].encode(), sys.argv[2].encode(), int(sys.argv[3])
if user:  # one method, user name/password, and the login
    out = b"\x05\x01\x02" + bytes([1, len(user)]) + user + bytes([len(password)]) + password
else:
    out = b"\x05\x01\x00"
out += b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
out += b"GET /blob HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
sys.stdout.buffer.write(out)
PYEOF
  # -quiet keeps reading after the request's end, until the proxy closes.
  set +e
  timeout 60 openssl s_client -quiet -connect "127.0.0.1:$proxy_port" -servername localhost \
    -CAfile "$CERTS/server.crt" -verify_hostname localhost -verify_return_error "${options[@]}" \
    <"$work/request" >"$work/reply" 2>"$work/s_client.log"
  set -e
  # The method, the login's status and a success reply for an IPv4 address,
  # then the HTTP response, whose body is the file.
  status=0
  "$PY" - "$2" "$work/reply" "$work/fetched" 2>>"$work/s_client.log" <<'PYEOF' || status=$?
import sys
user, reply, fetched = sys.argv[1:]
data = open(reply, "rb").read()
head = b"\x05\x02\x01\x00" if user else b"\x05\x00"
head += b"\x05\x00\x00\x01"
if not data.startswith(head) or len(data) < len(head) + 6:
    sys.exit("unexpected SOCKS5 replies: {!r}".format(data[:len(head) + 6]))
http_head, _, body = data[len(head) + 6:].partition(b"\r\n\r\n")
if b" 200 " not in http_head.split(b"\r\n", 1)[0]:
    sys.exit("unexpected HTTP response: {!r}".format(http_head[:80]))
open(fetched, "wb").write(body)
PYEOF
}

attempt_stunnel_curl() {
  stunnel_lines=
  [[ $1 == - ]] || stunnel_lines="cert = $1.crt"$'\n'"key = $1.key"
  start_stunnel
  local pid=${pids[-1]}
  if [[ -n $2 ]]; then
    curl_through "$stunnel_port" --socks5-basic --proxy-user "$2:$proxy_password"
  else
    curl_through "$stunnel_port" --socks5-basic
  fi
  status=$curl_status
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

attempt_python_socks() {
  local files=()
  [[ $1 == - ]] || files=("$1.crt" "$1.key")
  set +e
  timeout 60 "$PY" "$(dirname "$0")/fetch.py" "$proxy_port" "$CERTS/server.crt" "$2" "$proxy_password" \
    127.0.0.1 "$http_port" /blob "$work/fetched" "${files[@]}" 2>"$work/fetch.log"
  status=$?
  set -e
}

attempt_connect() {
  connect_options=(--server "127.0.0.1:$proxy_port" --pin "$("$TLSOCKS" --print-pin --cert "$CERTS/server.crt")")
  [[ $1 == - ]] || connect_options+=(--cert "$1.crt" --key "$1.key")
  [[ -z $2 ]] || connect_options+=(--user "$2" --password-file "$work/password")
  start_on_free_port connect '^Exception: bind:' launch_connect
  local pid=${pids[-1]}
  curl_through "$listening_port"
  status=$curl_status
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
launch_connect() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout "$LIFETIME" env -u TLSOCKS_USER -u TLSOCKS_PASSWORD "$CONNECT" --listen "127.0.0.1:$1" \
    "${connect_options[@]}" >"$work/connect.log" 2>&1 &
}

# Where each client says why its attempt failed.
declare -A client_log=([s_client]=s_client.log [stunnel_curl]=stunnel.log [python_socks]=fetch.log
  [connect]=connect.log)

# Waits up to 5 s for line NUMBER of the access log; sets line to it.
access_line() {
  local i
  for ((i = 0; i < 50; i++)); do
    if [[ -e $work/access.log ]] && (($(wc -l <"$work/access.log") >= $1)); then
      line=$(sed -n "$1p" "$work/access.log")
      return 0
    fi
    sleep 0.1
  done
  fail "the access log has no line $1"
}

# count PATTERN FILE: how many lines of FILE match the extended PATTERN.
count() {
  grep -cE "$1" "$2" || true
}

# The access log fields of alice's certificate, at the end of a line.
alice_fields=" cert=CN%3Dalice cert-sha256=$(openssl x509 -in "$CERTS/client.crt" -outform der | sha256sum | cut -d' ' -f1)"

# run_table CLIENT USER ROW...: CLIENT tries the certificate of each row in
# turn, one session each, with the proxy started just before.
run_table() {
  local client=$1 user=$2 row certificate reason what number=0 refused=0 taken=0
  local refusals_before requests_before
  refusals_before=$(count '^Client certificate refused: ' "$work/proxy.log")
  requests_before=$(count 'GET /blob' "$work/http.log")
  shift 2
  for row; do
    read -r certificate reason <<<"$row"
    ((++number))
    rm -f "$work/fetched"
    "attempt_$client" "$certificate" "$user"
    what="$client with ${certificate##*/}"
    access_line "$number"
    if [[ -z $reason ]]; then
      ((++taken))
      ((status == 0)) || fail "$what: the fetch failed (status $status)"
      cmp "$work/www/blob" "$work/fetched" || fail "$what: the fetched file differs"
      [[ $line == *" user=alice "* && $line == *"$alice_fields" ]] ||
        fail "$what: the access log line lacks alice or her certificate: $line"
    else
      ((++refused))
      ((status != 0)) || fail "$what: the fetch succeeded"
      [[ ! -s $work/fetched ]] || fail "$what: data arrived"
      wait_trace_count "Client certificate refused: $reason" 1
      [[ $(grep -xF -B1 "Client certificate refused: $reason" "$work/proxy.log" | head -n 1) == \
        "ProxySession::asyncHandshake inner" ]] || fail "$what: the refusal does not follow the handshake's line"
      [[ $line == *" outcome=refused:certificate "* ]] || fail "$what: the access log says otherwise: $line"
      if [[ $certificate == - ]]; then
        [[ $line == *" cert=- cert-sha256=-" ]] || fail "$what: the access log names a certificate: $line"
        # TLS 1.3 tells a client without a certificate that one is required.
        grep -q 'alert certificate required' "$work/${client_log[$client]}" ||
          fail "$what: the client did not hear that a certificate is required"
      fi
    fi
  done
  # One line per refusal, and only what was taken reached the HTTP server.
  (($(count '^Client certificate refused: ' "$work/proxy.log") - refusals_before == refused)) ||
    fail "the proxy traced another number of refusals than $refused"
  (($(count 'GET /blob' "$work/http.log") - requests_before == taken)) ||
    fail "the HTTP server saw another number of requests than $taken"
}

start_http
make_file blob 3000000
client_ca=(--client-ca "$CERTS/ca.crt" --client-crl "$CERTS/client.crl" --access-log "$work/access.log")
case $CASE in
s_client | stunnel-curl | python-socks | connect)
  # curl and python-socks with credentials offer two or three methods.
  start_proxy --accept-method-lists "${client_ca[@]}"
  run_table "${CASE//-/_}" "$proxy_user" "${certificate_table[@]}" ;;
login-by-certificate)
  # stop_proxy: ends the proxy started last; its access log goes with it.
  stop_proxy() {
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    rm -f "$work/access.log"
  }
  for client in python_socks connect; do
    rm -f "$work/fetched"
    requests_before=$(count 'GET /blob' "$work/http.log")
    start_proxy "${client_ca[@]}"
    proxy_pid=${pids[-1]}
    "attempt_$client" "$CERTS/client" ""
    ((status != 0)) || fail "$client got in without a login and without --login-by-certificate"
    [[ ! -s $work/fetched ]] || fail "$client: data arrived"
    (($(count 'GET /blob' "$work/http.log") == requests_before)) || fail "$client: the request reached the HTTP server"
    access_line 1
    [[ $line == *" user=- "* && $line == *" outcome=refused:greeting "* && $line == *"$alice_fields" ]] ||
      fail "$client: the access log line of the refused greeting is not as expected: $line"
    stop_proxy

    start_proxy --login-by-certificate "${client_ca[@]}"
    proxy_pid=${pids[-1]}
    run_table "$client" "" "$CERTS/client" "$CERTS/client-bob revoked"
    expect_trace ProxySession::sendServerVersionNoAuth
    stop_proxy
  done ;;
recipe)
  # The block after the recipe's mark, as it stands.
  awk '/^<!-- client certificate recipe:/ { mark = 1; next }
       mark && /^```sh$/ { inside = 1; next }
       inside && /^```$/ { exit }
       inside' "$root/docs/operating.md" >"$work/recipe.sh"
  grep -q -- '-gencrl' "$work/recipe.sh" || fail "docs/operating.md has no client certificate recipe"
  mkdir "$work/ca"
  (cd "$work/ca" && timeout 60 bash -euo pipefail "$work/recipe.sh") >"$work/recipe.log" 2>&1 ||
    fail "the recipe of docs/operating.md failed"
  client_ca=(--client-ca "$work/ca/ca.crt" --client-crl "$work/ca/ca.crl" --access-log "$work/access.log")
  alice_fields=" cert=CN%3Dalice cert-sha256=$(openssl x509 -in "$work/ca/alice.crt" -outform der | sha256sum | cut -d' ' -f1)"
  start_proxy "${client_ca[@]}"
  run_table s_client "$proxy_user" "$work/ca/alice" "$work/ca/bob revoked" ;;
*)
  fail "unknown case '$CASE'" ;;
esac
echo "ok: $CASE"
