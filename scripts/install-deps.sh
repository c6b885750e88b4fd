#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Run as root (or with sudo available).
set -euo pipefail
packages=(
  g++ cmake make pkg-config openssl
  libboost-system-dev libboost-thread-dev libssl-dev libc-ares-dev libgtest-dev
  # real peers for the client tests
  curl stunnel4 python3 python3-python-socks
  # the Debian package, its manual page and its systemd unit
  dpkg-dev file man-db systemd
  # fuzzing and sanitizer runtimes
  clang libclang-rt-14-dev
)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
