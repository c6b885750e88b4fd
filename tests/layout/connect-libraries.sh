#!/usr/bin/env bash
# tlsocks-connect links none of the server's own libraries (password hashes,
# the service manager); the server does, which shows the check sees them.
# Usage: connect-libraries.sh TLSOCKS TLSOCKS_CONNECT
set -euo pipefail
server_only='lib(crypt|systemd)\.so'
server=$(ldd "$1")
connect=$(ldd "$2")
if ! grep -Eq "$server_only" <<<"$server"; then
  echo "the server links neither libcrypt nor libsystemd: the check sees nothing"
  exit 1
fi
if grep -E "$server_only" <<<"$connect"; then
  echo "tlsocks-connect links a library of the server's own"
  exit 1
fi
