#!/usr/bin/env bash
# One proxy port shared with a website: nginx serves a plain HTTP site as the
# fallback (--fallback) and an HTTPS site with its own certificate for the
# name site.test (--pass-sni), both behind a PROXY header, while SOCKS5
# clients use the same port.
#   port-443.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR CASE
# CASE:
#   header-v1   fallback with PROXY header version 1, site.test with 2;
#   header-v2   the other way round. Against the one proxy port, headless
#               Chromium renders the fallback page (the proxy's certificate
#               trusted by its key alone); curl gets the fallback page and,
#               checking site.test's certificate against the site's own CA,
#               the site's page; openssl s_client sees site.test's
#               certificate for that name and the proxy's for another; curl
#               through tlsocks-connect fetches a file byte for byte. nginx
#               logs curl's own address and port (from 127.0.0.3) and the
#               proxy's port as the header gives them; the access log names
#               each session's way.
#   backend-down  both sites stopped while the proxy runs: curl as a browser
#               and curl for site.test are closed at once, with one
#               "connection failed" trace line and one outcome=error:backend
#               access log line per attempt.
TLSOCKS=$1 CONNECT=$2 CERTS=$3 CASE=$4
source "$(dirname "$0")/lib.sh"

case $CASE in
header-v1) fallback_version=1 site_version=2 ;;
header-v2) fallback_version=2 site_version=1 ;;
backend-down) fallback_version=1 site_version=1 ;;
*) fail "unknown case '$CASE'" ;;
esac

# The address curl connects from, which nginx must learn from the header.
client_address=127.0.0.3

# A CA of the site's own and its certificate for site.test.
make_site_certificate() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -sha256 -days 30 -subj "/CN=site test CA" \
    -keyout "$work/site-ca.key" -out "$work/site-ca.crt" 2>/dev/null
  openssl req -new "${ec[@]}" -subj "/CN=site.test" -addext "subjectAltName=DNS:site.test" \
    -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
  openssl x509 -req -in "$work/site.csr" -CA "$work/site-ca.crt" -CAkey "$work/site-ca.key" \
    -CAcreateserial -days 30 -sha256 -copy_extensions copy -out "$work/site.crt" 2>/dev/null
}

# start_nginx NAME: one nginx with the server block site_block (PORT stands
# for its port) on a free loopback port, serving $work/NAME-www and logging
# requests to $work/NAME-access.log; sets nginx_port and nginx_pid.
start_nginx() {
  nginx_name=$1
  mkdir -p "$work/$1-www" "$work/$1-temp"
  start_on_free_port "$1" 'address already in use' launch_nginx
  nginx_port=$listening_port nginx_pid=${pids[-1]}
}
launch_nginx() {
  local name=$nginx_name dir=$work/$nginx_name-temp
  cat >"$work/$name.conf" <<CONF
daemon off;
master_process off;
pid $work/$name.pid;
error_log $work/$name.log notice;
events { worker_connections 64; }
http {
  types { text/html html; }
  default_type text/plain;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  log_format peers '\$proxy_protocol_addr:\$proxy_protocol_port '
                   '\$proxy_protocol_server_addr:\$proxy_protocol_server_port '
                   '\$remote_addr "\$request" \$status';
  access_log $work/$name-access.log peers;
  root $work/$name-www;
${site_block//PORT/$1}
}
CONF
  timeout "$LIFETIME" /usr/sbin/nginx -p "$work/$name-temp" -c "$work/$name.conf" -e "$work/$name.log" \
    >>"$work/$name.log" 2>&1 &
}

# stop PID: ends a background process started here.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# make_page NAME TEXT: the page of nginx NAME, whose script writes TEXT.
make_page() {
  printf '<!DOCTYPE html><html><head><title>t</title></head><body><p id="x"></p><script>document.getElementById("x").textContent = "%s".split("").join("");</script></body></html>\n' \
    "$2" >"$work/$1-www/index.html"
}
# The fallback: plain HTTP that learns the client from the header (realip).
fallback_text="the website behind the proxy port $RANDOM$RANDOM"
site_block='  server {
    listen 127.0.0.1:PORT proxy_protocol;
    set_real_ip_from 127.0.0.1;
    real_ip_header proxy_protocol;
  }'
start_nginx fallback
fallback_port=$nginx_port fallback_pid=$nginx_pid
make_page fallback "$fallback_text"

# site.test: HTTPS with its own certificate, the client from the header too.
make_site_certificate
site_text="site.test answered with its own certificate $RANDOM$RANDOM"
site_block="  server {
    listen 127.0.0.1:PORT ssl proxy_protocol;
    server_name site.test;
    ssl_certificate $work/site.crt;
    ssl_certificate_key $work/site.key;
    set_real_ip_from 127.0.0.1;
    real_ip_header proxy_protocol;
  }"
start_nginx site
site_port=$nginx_port site_pid=$nginx_pid
make_page site "$site_text"

start_http
make_file blob 3000000
start_proxy --access-log "$work/access.log" \
  --fallback "127.0.0.1:$fallback_port" --fallback-proxy-protocol "$fallback_version" \
  --pass-sni "site.test=127.0.0.1:$site_port" --pass-sni-proxy-protocol "$site_version"

# count PATTERN FILE: how many lines of FILE match the extended PATTERN.
count() {
  grep -cE "$1" "$2" 2>/dev/null || true
}

# Waits up to 5 s for COUNT lines matching PATTERN in FILE.
wait_count() {
  local i
  for ((i = 0; i < 50; i++)); do
    (($(count "$1" "$2") >= $3)) && return 0
    sleep 0.1
  done
  fail "${2##*/} has fewer than $3 lines matching '$1'"
}

# curl_https NAME URL-HOST OPTIONS...: curl fetches https://URL-HOST:PORT/
# from the proxy port, connecting from $client_address, into $work/NAME.out;
# sets curl_status, curl_port (its local port) and curl_seconds.
curl_https() {
  local name=$1 host=$2
  shift 2
  set +e
  timeout 60 curl --silent --show-error --max-time 30 --interface "$client_address" \
    --resolve "$host:$proxy_port:127.0.0.1" "$@" --write-out '%{local_port} %{time_total}\n' \
    --output "$work/$name.out" "https://$host:$proxy_port/" >"$work/$name.curl" 2>"$work/$name-curl.log"
  curl_status=$?
  set -e
  read -r curl_port curl_seconds <"$work/$name.curl" || true
}

# Starts tlsocks-connect toward the proxy with pin_args; its lines go to
# $work/connect.log.
launch_connect() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout "$LIFETIME" env "TLSOCKS_USER=$proxy_user" "$CONNECT" --listen "127.0.0.1:$1" \
    "${pin_args[@]}" --password-file "$work/password" >"$work/connect.log" 2>&1 &
}

# The line nginx NAME logged for curl's request: the client as the header
# names it, the proxy's port it reached, and the client again as realip
# makes it the remote address.
expect_logged_client() {
  local line="$client_address:$curl_port 127.0.0.1:$proxy_port $client_address \"GET / HTTP/1.1\" 200"
  wait_count "^$line\$" "$work/$1-access.log" 1
}

case $CASE in
header-v1 | header-v2)
  # A browser: the proxy's certificate is trusted by its key alone.
  pin=$("$TLSOCKS" --print-pin --cert "$CERTS/server.crt")
  [[ $pin == sha256:* ]] || fail "bad pin: $pin"
  profile=$(mktemp -d "$work/chromium.XXXXXX")
  set +e
  timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --ignore-certificate-errors-spki-list="${pin#sha256:}" \
    --dump-dom "https://localhost:$proxy_port/" >"$work/dom.html" 2>"$work/chromium.log"
  status=$?
  set -e
  ((status == 0)) || fail "chromium failed with status $status"
  # The text is put together by the page's script: it shows only if the page
  # was rendered.
  grep -qF "<p id=\"x\">$fallback_text</p>" "$work/dom.html" ||
    fail "the rendered page lacks the fallback's text: $(head -c 600 "$work/dom.html")"
  wait_count ' outcome=fallback ' "$work/access.log" 1
  wait_count ' "GET / HTTP/1.1" 200$' "$work/fallback-access.log" 1

  # curl as a browser, checking the proxy's certificate: the fallback page
  # over HTTP/1.1 (the ALPN answer), the client's address in nginx's log.
  curl_https fallback localhost --cacert "$CERTS/server.crt"
  ((curl_status == 0)) || fail "curl got no fallback page (status $curl_status)"
  grep -qF "\"$fallback_text\"" "$work/fallback.out" || fail "curl got another page: $(head -c 300 "$work/fallback.out")"
  expect_logged_client fallback

  # site.test: the site's own certificate, checked against the site's CA.
  curl_https site site.test --cacert "$work/site-ca.crt"
  ((curl_status == 0)) || fail "curl got no page from site.test (status $curl_status): $(cat "$work/site-curl.log")"
  grep -qF "\"$site_text\"" "$work/site.out" || fail "curl got another page: $(head -c 300 "$work/site.out")"
  expect_logged_client site
  wait_count ' dest=site\.test:[0-9]+ .*outcome=passthrough ' "$work/access.log" 1

  # The certificate a client sees: site.test's for its name, the proxy's
  # (with http/1.1 out of what a browser offers) for any other.
  for name in site.test localhost; do
    timeout 30 openssl s_client -connect "127.0.0.1:$proxy_port" -servername "$name" -alpn h2,http/1.1 \
      </dev/null >"$work/s_client-$name.out" 2>"$work/s_client-$name.log" || true
  done
  grep -qx 'subject=CN = site.test' "$work/s_client-site.test.out" ||
    fail "s_client did not see site.test's certificate: $(grep -E '^(subject|issuer)=' "$work/s_client-site.test.out")"
  grep -qx 'issuer=CN = site test CA' "$work/s_client-site.test.out" || fail "site.test's certificate has another issuer"
  grep -qx 'subject=CN = localhost' "$work/s_client-localhost.out" ||
    fail "s_client did not see the proxy's certificate for another name"
  grep -qx 'ALPN protocol: http/1.1' "$work/s_client-localhost.out" ||
    fail "the proxy did not answer ALPN with http/1.1: $(grep ALPN "$work/s_client-localhost.out")"

  # SOCKS5 at the same port: curl through tlsocks-connect.
  pin_args=(--server "127.0.0.1:$proxy_port" --pin "$pin")
  start_on_free_port connect '^Exception: bind:' launch_connect
  curl_through "$listening_port"
  ((curl_status == 0)) || fail "curl failed through tlsocks-connect with status $curl_status: $(cat "$work/curl.log")"
  cmp "$work/www/blob" "$work/fetched" || fail "the fetched file differs"
  wait_count " user=$proxy_user dest=localhost:$http_port .* outcome=closed:" "$work/access.log" 1
  expect_trace ProxySession::connectFallback
  expect_trace ProxySession::connectPassthrough
  ! grep -q 'connection failed' "$work/proxy.log" || fail "the proxy failed to reach a site"
  # Every fallback session, Chromium's too, reached nginx under the client's
  # own address and port.
  while read -r client; do
    grep -q "^$client " "$work/fallback-access.log" || fail "nginx did not log the fallback client $client"
  done < <(grep ' outcome=fallback ' "$work/access.log" | grep -o ' client=[^ ]*' | cut -d= -f2)
  ;;
backend-down)
  # Both sites answer first, then stop while the proxy runs.
  curl_https fallback localhost --cacert "$CERTS/server.crt"
  ((curl_status == 0)) || fail "curl got no fallback page (status $curl_status)"
  curl_https site site.test --cacert "$work/site-ca.crt"
  ((curl_status == 0)) || fail "curl got no page from site.test (status $curl_status)"
  stop "$fallback_pid"
  stop "$site_pid"
  attempts=3
  for ((attempt = 1; attempt <= attempts; attempt++)); do
    # The request arrives, then the close: 52, no reply (or 56, reset).
    curl_https fallback localhost --cacert "$CERTS/server.crt"
    ((curl_status == 52 || curl_status == 56)) ||
      fail "curl saw something else than a close (status $curl_status): $(cat "$work/fallback-curl.log")"
    awk -v s="$curl_seconds" 'BEGIN { exit !(s < 2) }' || fail "the close took $curl_seconds s"
    wait_trace_count 'Fallback connection failed: Connection refused' "$attempt"
    # The ClientHello is never answered: closed in the handshake.
    curl_https site site.test --cacert "$work/site-ca.crt"
    ((curl_status == 35)) ||
      fail "curl for site.test was not closed in the handshake (status $curl_status): $(cat "$work/site-curl.log")"
    awk -v s="$curl_seconds" 'BEGIN { exit !(s < 2) }' || fail "the close took $curl_seconds s"
    wait_trace_count 'Passthrough connection failed: Connection refused' "$attempt"
  done
  wait_count ' outcome=error:backend ' "$work/access.log" $((2 * attempts))
  # Anything traced twice would be written by now.
  sleep 0.5
  for way in Fallback Passthrough; do
    (($(count "^$way connection failed: Connection refused\$" "$work/proxy.log") == attempts)) ||
      fail "the proxy did not trace the failure once per attempt ($way)"
    (($(count " outcome=error:backend step=${way,} " "$work/access.log") == attempts)) ||
      fail "the access log has not one error:backend line per attempt ($way)"
  done
  ;;
esac
echo "ok: $CASE"
