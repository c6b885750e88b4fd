#!/usr/bin/env bash
# Headless Firefox (Debian's firefox-esr) through tlsocks-connect, set up as
# the README tells users: SOCKS host 127.0.0.1, its port, SOCKS v5, "Proxy
# DNS when using SOCKS v5". It opens a page at http://localhost:PORT/ whose
# script reads the rendered text of a paragraph (CSS makes it upper case, so
# only laid-out text matches) and sends it back reversed in a second request.
# The proxy's access log must name localhost as the destination: the name
# went to the proxy, so Firefox neither bypassed it nor looked the name up
# itself. Every session the proxy saw went to that server: Firefox, set up
# for a closed network, reaches for nothing else.
#   firefox.sh TLSOCKS TLSOCKS_CONNECT CERT_DIR
TLSOCKS=$1 CONNECT=$2 CERTS=$3
source "$(dirname "$0")/lib.sh"

firefox_pid=
# Firefox's content processes share the process group timeout makes for it;
# its crash helper, named by the main process's id, has a session of its own.
# Both are stopped, with KILL after 10 s.
stop_firefox() {
  [[ -n $firefox_pid ]] || return 0
  local main i helpers=()
  main=$(pgrep -P "$firefox_pid" || true)
  [[ -z $main ]] || mapfile -t helpers < <(pgrep -f "^/usr/lib/firefox-esr/crashhelper $main " || true)
  kill -TERM -- "-$firefox_pid" "${helpers[@]}" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    if ! pgrep -g "$firefox_pid" >/dev/null && { ((${#helpers[@]} == 0)) || ! kill -0 "${helpers[@]}" 2>/dev/null; }; then
      break
    fi
    sleep 0.1
  done
  kill -KILL -- "-$firefox_pid" "${helpers[@]}" 2>/dev/null || true
  wait "$firefox_pid" 2>/dev/null || true
  firefox_pid=
}
trap 'stop_firefox; cleanup' EXIT

start_http
start_proxy --access-log "$work/access.log"
launch_connect() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout "$LIFETIME" env "TLSOCKS_USER=$proxy_user" "$CONNECT" --listen "127.0.0.1:$1" \
    --server "127.0.0.1:$proxy_port" --pin "$("$TLSOCKS" --print-pin --cert "$CERTS/server.crt")" \
    --password-file "$work/password" >"$work/connect.log" 2>&1 &
}
start_on_free_port connect '^Exception: bind:' launch_connect
connect_port=$listening_port

token="carried$RANDOM$RANDOM"
expected=$(rev <<<"${token^^}")
cat >"$work/www/page.html" <<PAGE
<!DOCTYPE html>
<html><head><title>t</title><style>#x { text-transform: uppercase }</style></head>
<body><p id="x">$token</p>
<script>new Image().src = "/seen?" + document.getElementById("x").innerText.split("").reverse().join("");</script>
</body></html>
PAGE

profile="$work/profile"
mkdir -p "$profile" "$work/home"
cat >"$profile/user.js" <<PREFS
// The README's settings.
user_pref("network.proxy.type", 1);
user_pref("network.proxy.socks", "127.0.0.1");
user_pref("network.proxy.socks_port", $connect_port);
user_pref("network.proxy.socks_version", 5);
// "Proxy DNS when using SOCKS v5": its own setting since Firefox 128, the
// older one is now for SOCKS v4 alone.
user_pref("network.proxy.socks5_remote_dns", true);
user_pref("network.proxy.socks_remote_dns", true);
// Loopback is normally never proxied; no way around the proxy when it fails.
user_pref("network.proxy.allow_hijacking_localhost", true);
user_pref("network.proxy.no_proxies_on", "");
user_pref("network.proxy.failover_direct", false);
user_pref("network.trr.mode", 5);
// A closed network: no first-run pages, nothing fetched in the background.
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.startup.page", 0);
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("trailhead.firstrun.didSeeAboutWelcome", true);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("browser.ping-centre.telemetry", false);
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("messaging-system.rsexperimentloader.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("services.settings.server", "data:,#remote-settings-dummy/v1");
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("browser.search.update", false);
user_pref("browser.region.network.url", "");
user_pref("browser.region.update.enabled", false);
user_pref("geo.provider.network.url", "");
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-gmpopenh264.enabled", false);
user_pref("dom.push.connection.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.topsites", false);
user_pref("browser.newtabpage.activity-stream.feeds.section.topstories", false);
user_pref("browser.topsites.contile.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.http.speculative-parallel-limit", 0);
PREFS

# timeout puts itself and so Firefox in a process group of its own. A release
# build honours services.settings.server only with MOZ_REMOTE_SETTINGS_DEVTOOLS.
HOME="$work/home" MOZ_HEADLESS=1 MOZ_REMOTE_SETTINGS_DEVTOOLS=1 timeout 90 firefox-esr --headless --no-remote \
  --profile "$profile" "http://localhost:$http_port/page.html" >"$work/firefox.log" 2>&1 &
firefox_pid=$!
for ((i = 0; i < 900; i++)); do
  grep -qF "\"GET /seen?" "$work/http.log" && break
  kill -0 "$firefox_pid" 2>/dev/null || break
  sleep 0.1
done
grep -qF "\"GET /seen?$expected HTTP/1.1\"" "$work/http.log" ||
  fail "the page's script did not report its rendered text $expected"
grep -qF '"GET /page.html HTTP/1.1" 200' "$work/http.log" || fail "the page was not served"
stop_firefox

# Sessions are logged when they end, by a thread of their own.
for ((i = 0; i < 50; i++)); do
  grep -qF " dest=localhost:$http_port " "$work/access.log" 2>/dev/null && break
  sleep 0.1
done
grep -qF " dest=localhost:$http_port " "$work/access.log" ||
  fail "no session of the proxy went to localhost:$http_port: $(cat "$work/access.log" 2>/dev/null)"
others=$(grep -vF " dest=localhost:$http_port " "$work/access.log" || true)
[[ -z $others ]] || fail "Firefox reached for other destinations: $others"
! grep -q 'refused\|unreachable' "$work/connect.log" || fail "tlsocks-connect reported a failure"
echo "ok: firefox"
