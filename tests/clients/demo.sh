#!/usr/bin/env bash
# The README's first command as a newcomer runs it: scripts/demo.sh builds
# both programs and starts the proxy, and the client commands it prints
# fetch a file through it, each byte for byte: tlsocks-connect with curl
# through it, and the Python one-liner. The printed commands are run as
# printed, but for their destination (a loopback HTTP server instead of
# example.org) and the local port (tlsocks-connect gets --listen with a free
# one appended, and curl that port); passwords are typed on standard input,
# with no terminal.
#   demo.sh SOURCE_DIR
set -euo pipefail
root=$1
TLSOCKS= CERTS=
source "$(dirname "$0")/lib.sh"
LIFETIME=600 # the demo builds first

start_http
make_file blob 3000000
port=$(free_port)
password='demo password'
# The demo builds in build-demo/ and makes its certificate in demo/.
TLSOCKS_USER=alice TLSOCKS_PASSWORD=$password timeout 540 "$root/scripts/demo.sh" \
  --listen "127.0.0.1:$port" >"$work/demo-trace.log" 2>"$work/demo.log" &
pid=$!
pids+=("$pid")
for ((i = 0; i < 5000; i++)); do
  grep -q 'stop with Ctrl-C' "$work/demo.log" && wait_listening "$port" "$pid" && break
  kill -0 "$pid" 2>/dev/null || fail "the demo ended"
  sleep 0.1
done
wait_listening "$port" "$pid" || fail "the demo does not listen on $port"
grep -q "tlsocks listens on 127.0.0.1:$port" "$work/demo.log" || fail "the demo does not say where it listens"
grep -q "$root/demo/server.crt" "$work/demo.log" || fail "the demo does not name the certificate to trust"
grep -q 'SOCKS5 host 127.0.0.1, port 1080' "$work/demo.log" && grep -q '"Proxy DNS when using SOCKS v5"' "$work/demo.log" ||
  fail "the demo does not give the browser settings"

# tlsocks-connect as printed, plus a free local port; with no terminal here
# it takes the password from the environment. Then curl as printed through it.
connect_command=$(grep -F "$root/build-demo/tlsocks-connect " "$work/demo.log") ||
  fail "the demo printed no tlsocks-connect command"
[[ $connect_command == *" --ca $root/demo/server.crt --server 127.0.0.1:$port --user alice" ]] ||
  fail "the tlsocks-connect command changed: $connect_command"
[[ $connect_command != *"$password"* ]] || fail "the demo printed the password"
launch_connect() {
  TLSOCKS_PASSWORD=$password timeout "$LIFETIME" setsid bash -c "$connect_command --listen 127.0.0.1:$1" \
    </dev/null >"$work/connect.log" 2>&1 &
}
start_on_free_port connect '^Exception: bind:' launch_connect
connect_port=$listening_port
curl_command=$(grep '^curl ' "$work/demo.log") || fail "the demo printed no curl command"
printed_proxy='--socks5-hostname 127.0.0.1:1080' printed_url='http://example.org/'
[[ $curl_command == "curl $printed_proxy $printed_url" ]] || fail "the curl command changed: $curl_command"
curl_command=${curl_command/"$printed_proxy"/"--socks5-hostname 127.0.0.1:$connect_port"}
curl_command=${curl_command/"$printed_url"/"http://127.0.0.1:$http_port/blob"}
timeout 60 bash -c "$curl_command" >"$work/fetched-connect" 2>"$work/curl.log" ||
  fail "the printed curl command through tlsocks-connect failed"
cmp "$work/fetched-connect" "$work/www/blob" || fail "the file fetched through tlsocks-connect differs"

# The Python one-liner, which speaks TLS itself.
command=$(grep '^/usr/bin/python3 ' "$work/demo.log") || fail "the demo printed no Python command"
destination='dest_host="example.org", dest_port=80'
request='GET / HTTP/1.0\r\nHost: example.org'
[[ $command == *"$destination"* && $command == *"$request"* ]] || fail "the Python command changed: $command"
loopback_destination="dest_host=\"127.0.0.1\", dest_port=$http_port"
loopback_request='GET /blob HTTP/1.0\r\nHost: 127.0.0.1'
command=${command/"$destination"/"$loopback_destination"}
command=${command/"$request"/"$loopback_request"}
# No terminal: getpass reads the password from standard input.
printf '%s\n' "$password" | timeout 60 setsid bash -c "$command" >"$work/fetched" 2>"$work/client.log" ||
  fail "the printed Python command failed"
# The answer is the HTTP head, then the file.
tail -c 3000000 "$work/fetched" | cmp - "$work/www/blob" || fail "the fetched file differs"
head -n 1 "$work/fetched" | grep -q '^HTTP/1.0 200' || fail "no HTTP answer"
grep -qxF ProxySession::readConnectRequest "$work/demo-trace.log" || fail "the proxy did not trace the request"
echo "ok: demo"
