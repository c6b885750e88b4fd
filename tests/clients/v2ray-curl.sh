#!/usr/bin/env bash
# curl speaks SOCKS5 to a local v2ray, whose socks outbound carries it over
# TLS (certificate checked) to the proxy, with the configuration
# docs/clients.md gives (docs/clients/v2ray-client.json), filled in for this
# run; curl then fetches a file from a loopback HTTP server through the proxy.
#   v2ray-curl.sh TLSOCKS CERT_DIR CASE
# CASE:
#   single-method  the proxy runs without options: v2ray offers only user
#                  name/password, so the file arrives byte for byte.
#   wrong-password v2ray logs in with a wrong password: refused, nothing
#                  reaches the HTTP server.
TLSOCKS=$1 CERTS=$2 CASE=$3
source "$(dirname "$0")/lib.sh"
docs=$(cd "$(dirname "$0")/../.." && pwd)/docs
recipe=$docs/clients/v2ray-client.json
# The configuration tested is the one the clients' document hands out.
grep -qF '](clients/v2ray-client.json)' "$docs/clients.md" || fail "docs/clients.md does not link the v2ray configuration"

case $CASE in
single-method) login_password=$proxy_password outcome=fetch ;;
wrong-password) login_password="$proxy_password!" outcome=refused ;;
*) fail "unknown case '$CASE'" ;;
esac

start_http
make_file blob 3000000
start_proxy

# Starts v2ray with the recipe, its local port, the proxy's address and the
# test certificate put in; sets v2ray_port.
launch_v2ray() {
  "$PY" - "$recipe" "$work/v2ray.json" "$1" "$proxy_port" "$proxy_user" "$login_password" \
    "$CERTS/server.crt" <<'PYEOF' || fail "cannot fill in the v2ray recipe"
import json, sys
recipe, out, local_port, proxy_port, user, password, cert = sys.argv[1:]
config = json.load(open(recipe))
config["inbounds"][0]["port"] = int(local_port)
outbound = config["outbounds"][0]
server = outbound["settings"]["servers"][0]
server.update(address="127.0.0.1", port=int(proxy_port))
server["users"] = [{"user": user, "pass": password}]
tls = outbound["streamSettings"]["tlsSettings"]
tls["serverName"] = "localhost"
tls["certificates"][0]["certificateFile"] = cert
json.dump(config, open(out, "w"), indent=2)
PYEOF
  timeout "$LIFETIME" v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
}
start_on_free_port v2ray 'address already in use' launch_v2ray
v2ray_port=$listening_port

curl_through "$v2ray_port"
status=$curl_status

if [[ $outcome == fetch ]]; then
  ((status == 0)) || fail "curl failed with status $status"
  cmp "$work/www/blob" "$work/fetched" || fail "the fetched file differs"
  # One method offered: chosen without --accept-method-lists.
  expect_trace ProxySession::sendServerVersion
  expect_trace ProxySession::readConnectRequest
else
  ((status != 0)) || fail "curl succeeded through a proxy that should refuse it"
  wait_trace_count "ProxySession::sendServerVersion inner" 1
  wait_trace_count "ProxySession Destroy" 1
  expect_trace ! ProxySession::readConnectRequest
  ! grep -q 'GET /blob' "$work/http.log" || fail "the request reached the HTTP server"
fi
echo "ok: $CASE"
