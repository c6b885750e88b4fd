#!/usr/bin/env bash
# The README's first command as a newcomer runs it: scripts/demo.sh builds
# and starts the proxy, and the client command it prints fetches a file
# through it. The printed command is run as printed, but for its
# destination: a loopback HTTP server instead of example.org, and the
# password typed on its standard input.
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

command=$(grep '^/usr/bin/python3 ' "$work/demo.log") || fail "the demo printed no client command"
destination='dest_host="example.org", dest_port=80'
request='GET / HTTP/1.0\r\nHost: example.org'
[[ $command == *"$destination"* && $command == *"$request"* ]] || fail "the client command changed: $command"
loopback_destination="dest_host=\"127.0.0.1\", dest_port=$http_port"
loopback_request='GET /blob HTTP/1.0\r\nHost: 127.0.0.1'
command=${command/"$destination"/"$loopback_destination"}
command=${command/"$request"/"$loopback_request"}
# No terminal: getpass reads the password from standard input.
printf '%s\n' "$password" | timeout 60 setsid bash -c "$command" >"$work/fetched" 2>"$work/client.log" ||
  fail "the printed client command failed"
# The answer is the HTTP head, then the file.
tail -c 3000000 "$work/fetched" | cmp - "$work/www/blob" || fail "the fetched file differs"
head -n 1 "$work/fetched" | grep -q '^HTTP/1.0 200' || fail "no HTTP answer"
grep -qxF ProxySession::readConnectRequest "$work/demo-trace.log" || fail "the proxy did not trace the request"
echo "ok: demo"
