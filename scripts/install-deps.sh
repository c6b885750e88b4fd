#!/usr/bin/env bash
# Installs, from Debian's packages, what the machine lacks for one purpose:
#
#   scripts/install-deps.sh run    build and run the proxy (the demo)
#   scripts/install-deps.sh test   that, plus everything the tests use (default)
#
# Further package names may follow. Run as root (or with sudo available).
set -euo pipefail
purpose=test
if [[ ${1:-} == run || ${1:-} == test ]]; then
  purpose=$1
  shift
fi
packages=(
  g++ cmake make pkg-config openssl
  libboost-system-dev libboost-thread-dev libssl-dev libc-ares-dev libcrypt-dev libsystemd-dev
)
if [[ $purpose == test ]]; then
  packages+=(
    libgtest-dev
    # real peers for the client tests
    curl stunnel4 python3 python3-python-socks v2ray
    # dig, for DNS over UDP through v2ray and tlsocks-connect
    bind9-dnsutils
    # a real load balancer in front of several instances
    haproxy
    # a real website behind the proxy's port (fallback and passed-on names)
    nginx
    # plain SOCKS5 clients of tlsocks-connect: real browsers and a wrapper
    proxychains4 chromium firefox-esr
    # a real Prometheus parser for the metrics text
    python3-prometheus-client
    # the Debian package, its manual page and its systemd unit
    dpkg-dev file man-db systemd
    # fuzzing and sanitizer runtimes
    clang libclang-rt-14-dev
  )
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "installing with apt-get (this may take a few minutes): ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
