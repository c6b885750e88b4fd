#!/usr/bin/env bash
# dig asks a loopback DNS server (tests/clients/dns.py: any A query gets
# 192.0.2.53) through v2ray: a dokodemo-door inbound takes dig's UDP query
# and v2ray's socks outbound carries it with UDP ASSOCIATE, either to
# tlsocks-connect with the configuration docs/clients.md gives
# (docs/clients/v2ray-udp.json, filled in for this run) or over TLS
# straight to the proxy.
#   v2ray-dig.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR CASE
# CASE:
#   in-stream   v2ray -> tlsocks-connect -> the proxy with --udp: the
#               datagrams travel inside the TLS connection.
#   relay-port  v2ray -> the proxy with --udp over TLS (certificate
#               checked, user and password): the datagrams go in clear to
#               the relay port the reply names.
# Both: dig prints the answer, the DNS server sees one query, and the access
# log shows one association with one datagram each way.
TLSOCKS=$1 CONNECT=$2 CERTS=$3 CASE=$4
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
docs=$(cd "$here/../.." && pwd)/docs
recipe=$docs/clients/v2ray-udp.json
grep -qF '](clients/v2ray-udp.json)' "$docs/clients.md" || fail "docs/clients.md does not link the v2ray UDP configuration"
answer=192.0.2.53
case $CASE in
in-stream | relay-port) ;;
*) fail "unknown case '$CASE'" ;;
esac

start_dns "$answer"

start_proxy --access-log "$work/access.log" --udp

if [[ $CASE == in-stream ]]; then
  start_connect
  socks_port=$connect_port
else
  socks_port=$proxy_port
fi

# Starts v2ray with the recipe, its local UDP port, the DNS server and the
# SOCKS5 server put in (over TLS to the proxy itself in relay-port).
launch_v2ray() {
  "$PY" - "$recipe" "$work/v2ray.json" "$1" "$dns_port" "$socks_port" "$CASE" "$proxy_user" \
    "$proxy_password" "$CERTS/server.crt" <<'PYEOF' || fail "cannot fill in the v2ray recipe"
import json, sys
recipe, out, local_port, dns_port, socks_port, case, user, password, cert = sys.argv[1:]
config = json.load(open(recipe))
inbound = config["inbounds"][0]
inbound["port"] = int(local_port)
inbound["settings"].update(address="127.0.0.1", port=int(dns_port))
outbound = config["outbounds"][0]
server = outbound["settings"]["servers"][0]
server["port"] = int(socks_port)
if case == "relay-port":
    server["users"] = [{"user": user, "pass": password}]
    outbound["streamSettings"] = {
        "network": "tcp", "security": "tls",
        "tlsSettings": {"serverName": "localhost", "allowInsecure": False,
                        "certificates": [{"usage": "verify", "certificateFile": cert}]}}
json.dump(config, open(out, "w"), indent=2)
PYEOF
  timeout "$LIFETIME" v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
}
start_on_free_port_udp() {
  local attempt port
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$(free_port)
    launch_v2ray "$port"
    pids+=("$!")
    for ((i = 0; i < 100; i++)); do
      grep -q 'started' "$work/v2ray.log" 2>/dev/null && { v2ray_port=$port; return 0; }
      grep -q 'address already in use' "$work/v2ray.log" 2>/dev/null && break
      sleep 0.05
    done
  done
  fail "v2ray did not start: $(cat "$work/v2ray.log")"
}
start_on_free_port_udp

set +e
timeout 20 dig +tries=2 +time=3 +short @127.0.0.1 -p "$v2ray_port" example.test A >"$work/dig.out" 2>&1
status=$?
set -e
((status == 0)) || fail "dig failed with status $status: $(cat "$work/dig.out")"
[[ $(cat "$work/dig.out") == "$answer" ]] || fail "dig printed: $(cat "$work/dig.out")"
(($(grep -c '^query type 1 from 127\.0\.0\.1:' "$work/dns.log") >= 1)) || fail "the DNS server saw no query"
expect_trace ProxySession::udpAssociate
# v2ray keeps its association open a while; the proxy logs it when it ends.
kill "$(pgrep -f "v2ray -config $work/v2ray.json" | head -n 1)" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do
  [[ -s $work/access.log ]] && break
  sleep 0.1
done
line=$(grep ' step=udp ' "$work/access.log" | head -n 1)
[[ -n $line ]] || fail "the access log shows no association: $(cat "$work/access.log")"
[[ $line == *" datagrams-up="[1-9]*" datagrams-down="[1-9]* ]] || fail "no datagram went both ways: $line"
if [[ $CASE == in-stream ]]; then
  [[ $line == *" connected=- "* ]] || fail "the proxy opened a relay port: $line"
else
  [[ $line != *" connected=- "* ]] || fail "no relay port was opened: $line"
fi
echo "ok: $CASE"
