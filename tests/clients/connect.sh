#!/usr/bin/env bash
# Real SOCKS5 clients through tlsocks-connect to the proxy, which runs with
# its default options (tlsocks-connect speaks the single-method greeting);
# each fetches from a loopback HTTP server.
#   connect.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR CASE
# CASE:
#   curl         curl --socks5-hostname: a 3 MB file arrives byte for byte.
#   proxychains  curl under proxychains4, which sends the connection through
#                tlsocks-connect: the same file, byte for byte.
#   chromium     headless Chromium with --proxy-server=socks5://...: it
#                renders a loopback page whose text is checked.
#   wrong-pin    curl through a tlsocks-connect with another key's pin: curl
#                reports a SOCKS5 failure, tlsocks-connect says why in one
#                line, and the proxy sees no login.
#   link         curl through a tlsocks-connect given nothing of the server
#                but the link tlsocks --print-link prints (and the password
#                file): the same file, byte for byte.
#   terminal     tlsocks-connect on a terminal with --server and --user and
#                no password given: it asks, the password is typed (and not
#                echoed), and curl fetches the same file through it.
TLSOCKS=$1 CONNECT=$2 CERTS=$3 CASE=$4
source "$(dirname "$0")/lib.sh"

# Starts tlsocks-connect on a free loopback port toward the proxy, pinned to
# the key of PIN_CERT; sets connect_port. Its lines go to $work/connect.log.
# With CASE link the server, pin and user come from the link alone.
start_connect() {
  if [[ $CASE == link ]]; then
    link=$("$TLSOCKS" --print-link "127.0.0.1:$proxy_port" --user "$proxy_user" --cert "$1")
    [[ $link == "tlsocks://$proxy_user@127.0.0.1:$proxy_port/?pin=sha256%3A"* ]] || fail "bad link: $link"
    [[ $link != *correct* ]] || fail "the link carries the password"
    server_args=("$link")
    user_env=(-u TLSOCKS_USER)
  else
    server_args=(--server "127.0.0.1:$proxy_port" --pin "$("$TLSOCKS" --print-pin --cert "$1")")
    user_env=("TLSOCKS_USER=$proxy_user")
  fi
  start_on_free_port connect '^Exception: bind:' launch_connect
  connect_port=$listening_port
}
launch_connect() {
  if [[ $CASE == terminal ]]; then
    # script's terminal: the password is typed once the prompt shows; input
    # stays open (script ends at its end) while the test runs.
    local command
    command=$(printf '%q ' env -u TLSOCKS_PASSWORD -u TLSOCKS_USER "$CONNECT" --listen "127.0.0.1:$1" \
      "${server_args[@]}" --user "$proxy_user")
    {
      echo "$BASHPID" >"$work/feeder.pid"
      for ((i = 0; i < 200; i++)); do
        grep -q "Password for $proxy_user: " "$work/connect.log" 2>/dev/null && break
        sleep 0.05
      done
      cat "$work/password"
      exec sleep 120
    } 2>/dev/null | timeout "$LIFETIME" script -qfec "$command" /dev/null >"$work/connect.log" 2>&1 &
    # The feeder goes with the rest at the end (cleanup kills what pids holds).
    for ((i = 0; i < 100; i++)); do [[ -s $work/feeder.pid ]] && break; sleep 0.02; done
    pids+=("$(cat "$work/feeder.pid")")
    return
  fi
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout "$LIFETIME" env "${user_env[@]}" "$CONNECT" --listen "127.0.0.1:$1" \
    "${server_args[@]}" --password-file "$work/password" \
    >"$work/connect.log" 2>&1 &
}

start_http
make_file blob 3000000
start_proxy
case $CASE in
wrong-pin) start_connect "$CERTS/issued.crt" ;;
*) start_connect "$CERTS/server.crt" ;;
esac

case $CASE in
curl | link | terminal)
  curl_through "$connect_port"
  ((curl_status == 0)) || fail "curl failed with status $curl_status: $(cat "$work/curl.log")"
  cmp "$work/www/blob" "$work/fetched" || fail "the fetched file differs"
  if [[ $CASE == terminal ]]; then
    grep -q "Password for $proxy_user: " "$work/connect.log" || fail "tlsocks-connect did not ask for the password"
    ! grep -qF "$(cat "$work/password")" "$work/connect.log" || fail "the typed password was echoed"
  fi
  ;;
proxychains)
  cat >"$work/proxychains.conf" <<CONF
strict_chain
tcp_read_time_out 15000
tcp_connect_time_out 8000
[ProxyList]
socks5 127.0.0.1 $connect_port
CONF
  set +e
  timeout 60 proxychains4 -q -f "$work/proxychains.conf" curl --silent --show-error --max-time 50 \
    --output "$work/fetched" "http://127.0.0.1:$http_port/blob" 2>"$work/curl.log"
  status=$?
  set -e
  ((status == 0)) || fail "curl under proxychains4 failed with status $status: $(cat "$work/curl.log")"
  cmp "$work/www/blob" "$work/fetched" || fail "the fetched file differs"
  ;;
chromium)
  text="tlsocks-connect carried this page $RANDOM$RANDOM"
  printf '<!DOCTYPE html><html><head><title>t</title></head><body><p id="x"></p><script>document.getElementById("x").textContent = "%s".split("").join("");</script></body></html>\n' \
    "$text" >"$work/www/page.html"
  profile=$(mktemp -d "$work/chromium.XXXXXX")
  set +e
  # Loopback is normally never proxied: <-loopback> lifts that rule.
  timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --proxy-server="socks5://127.0.0.1:$connect_port" \
    --proxy-bypass-list='<-loopback>' --dump-dom "http://127.0.0.1:$http_port/page.html" \
    >"$work/dom.html" 2>"$work/chromium.log"
  status=$?
  set -e
  ((status == 0)) || fail "chromium failed with status $status"
  # The text is put together by the page's script: it shows only if the page
  # was rendered.
  grep -qF "<p id=\"x\">$text</p>" "$work/dom.html" || fail "the rendered page lacks its text: $(head -c 600 "$work/dom.html")"
  ;;
wrong-pin)
  curl_through "$connect_port"
  ((curl_status != 0)) || fail "curl succeeded through a server whose key is not pinned"
  grep -qF "Can't complete SOCKS5 connection" "$work/curl.log" || fail "curl got no SOCKS5 failure: $(cat "$work/curl.log")"
  # The line is written by a thread of its own: it may follow the reply.
  for ((i = 0; i < 50; i++)); do
    grep -q 'certificate refused: its public key sha256:.* is not pinned' "$work/connect.log" && break
    sleep 0.1
  done
  grep -q 'certificate refused: its public key sha256:.* is not pinned' "$work/connect.log" ||
    fail "tlsocks-connect did not say why"
  (($(grep -vc 'listening on' "$work/connect.log") == 1)) || fail "tlsocks-connect wrote more than one line"
  expect_trace ! ProxySession::sendServerVersion
  ;;
*)
  fail "unknown case '$CASE'" ;;
esac
if [[ $CASE != wrong-pin ]]; then
  # Every request went through the proxy and nothing failed on the way.
  expect_trace 'ProxySession::readConnectRequest iner'
  ! grep -q 'certificate refused\|refused\|unreachable' "$work/connect.log" || fail "tlsocks-connect reported a failure"
  grep -q 'GET /' "$work/http.log" || fail "the HTTP server saw no request"
fi
echo "ok: $CASE"
