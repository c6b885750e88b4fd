#!/usr/bin/env bash
# Builds the Debian package, installs it, checks what it installed, and
# removes it again. Needs root; skipped (status 77) without it, and when a
# tlsocks package or a /usr/sbin/tlsocks is already on the machine, which
# this test must not replace or remove.
#   deb.sh BUILD_DIR EXPECTED_VERSION_LINE
set -euo pipefail
build=$1 version_line=$2
name=tlsocks
binary=/usr/sbin/tlsocks
manpage=/usr/share/man/man8/tlsocks.8.gz
unit=/usr/lib/systemd/system/tlsocks.service
connect=/usr/bin/tlsocks-connect
connect_manpage=/usr/share/man/man1/tlsocks-connect.1.gz
user_unit=/usr/lib/systemd/user/tlsocks-connect.service
doc=/usr/share/doc/tlsocks
docs=("$doc/README.md" "$doc/tlsocks.env.example" "$doc/tlsocks-connect.env.example"
  "$doc/docs/operating.md")
wants=/etc/systemd/system/multi-user.target.wants/tlsocks.service

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -qv 'not-installed'; then
  skip "a $name package is already installed"
fi
[[ ! -e $binary ]] || skip "$binary already exists"
[[ ! -e $connect ]] || skip "$connect already exists"

tmp=$(mktemp -d)
installed=no
cleanup() {
  if [[ $installed == yes ]]; then
    timeout 120 apt-get purge -y -qq -o DPkg::Lock::Timeout=60 "$name" >/dev/null ||
      dpkg --purge "$name" >/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

timeout 300 cpack --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "cpack made no single .deb"
deb=${debs[0]}
echo "built ${deb##*/}"
dpkg-deb -I "$deb"

# Minimal images may tell dpkg to leave out manual pages
# (path-exclude=/usr/share/man/* in /etc/dpkg/dpkg.cfg.d); options on the
# command line come after that configuration, so this one page gets in.
installed=yes
DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=60 -o "DPkg::Options::=--path-include=$manpage" \
  -o "DPkg::Options::=--path-include=$connect_manpage" "$deb" ||
  fail "the package did not install"

dpkg-query -W -f='${Status}\n' "$name" | grep -qx 'install ok installed' ||
  fail "the package is not fully installed"
for path in "$binary" "$manpage" "$unit" "$connect" "$connect_manpage" "$user_unit" "${docs[@]}"; do
  dpkg -L "$name" | grep -qxF "$path" || fail "the package does not own $path"
  [[ -e $path ]] || fail "$path is missing"
done

# Every document the installed README links to is installed beside it (the
# manual pages are where man finds them, checked below).
shipped=0
while read -r link; do
  [[ $link == docs/*.[18] ]] && continue
  dpkg -L "$name" | grep -qxF "$doc/$link" || fail "the README links to $link, which the package does not install"
  shipped=$((shipped + 1))
done < <(grep -o '](docs/[^)#]*' "$doc/README.md" | cut -c3- | sort -u)
((shipped > 0)) || fail "the installed README links to no document"

got=$(timeout 10 "$binary" --version) || fail "$binary --version failed"
[[ $got == "$version_line" ]] || fail "$binary --version says '$got', expected '$version_line'"

where=$(timeout 30 man -w tlsocks) || fail "man -w tlsocks finds nothing"
[[ $where == "$manpage" ]] || fail "man -w tlsocks gives '$where', expected $manpage"
LC_ALL=C.UTF-8 MANWIDTH=80 timeout 30 man -P cat tlsocks | grep -q 'SOCKS5 proxy behind TLS' ||
  fail "man tlsocks does not show the page"

got=$(timeout 10 "$connect" --version) || fail "$connect --version failed"
[[ $got == "tlsocks-connect ${version_line#tlsocks }" ]] || fail "$connect --version says '$got'"
where=$(timeout 30 man -w tlsocks-connect) || fail "man -w tlsocks-connect finds nothing"
[[ $where == "$connect_manpage" ]] || fail "man -w tlsocks-connect gives '$where', expected $connect_manpage"
LC_ALL=C.UTF-8 MANWIDTH=80 timeout 30 man -P cat tlsocks-connect | grep -q 'local SOCKS5 end of a tlsocks server' ||
  fail "man tlsocks-connect does not show the page"

# The installed unit, with its real command and manual page in place.
report=$(timeout 60 systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $report"
! grep -q 'tlsocks.service' <<<"$report" || fail "systemd-analyze verify complains: $report"

# As an operator would: enabled, so that purging must take the link away.
[[ ! -e $wants ]] || fail "$wants exists before the unit was enabled"
timeout 60 systemctl enable tlsocks.service >/dev/null 2>&1 || fail "systemctl enable failed"
[[ -L $wants ]] || fail "systemctl enable made no $wants"

timeout 120 apt-get purge -y -qq -o DPkg::Lock::Timeout=60 "$name" >/dev/null ||
  fail "the package did not purge"
installed=no
dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -qv 'not-installed' &&
  fail "the package is still known to dpkg after purging"
for path in "$binary" "$manpage" "$unit" "$connect" "$connect_manpage" "$user_unit" "${docs[@]}" "$wants"; do
  [[ ! -e $path && ! -L $path ]] || fail "$path is left behind"
done
echo "ok: installed, checked and purged ${deb##*/}"
