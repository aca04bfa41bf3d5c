#!/bin/sh
# Builds the .deb from a build tree (cpack -G DEB, staged outside the tree)
# and checks what it carries: control fields and dependencies, conffiles,
# the file list with modes and the partition tool link, the unit, and the
# maintainer scripts, which are shellchecked and then run against the
# unpacked package as a fake root (DPKG_ROOT) through install, a second
# configure, removal and purge. Nothing is installed on this machine.
#
# usage: test_package.sh <build dir> <daemon binary>
# Exit status 77 (skipped) without cpack or dpkg-deb.

set -eu

build=$1
binary=$2

for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "SKIP: $tool is not installed"
    exit 77
  }
done
[ -x "$binary" ] || {
  echo "FAIL: $binary is not built (build the kestrova-transport target first)"
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/out/kestrova-transport_*.deb)
echo "built $(basename "$deb")"

# --- control fields -----------------------------------------------------------
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrova-transport ] || fail "Package: $(field Package)"
[ -n "$(field Version)" ] || fail "no Version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dep in parted fdisk gdisk util-linux e2fsprogs xfsprogs ntfs-3g dosfstools \
  qemu-utils grub-pc-bin grub2-common udev dmidecode virt-v2v libguestfs-tools \
  nbdkit openssl libc6 libssl3; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep" ||
    fail "Depends lacks $dep: $depends"
done
for script in postinst prerm postrm conffiles; do
  echo "$info" | grep -q " $script\$\| $script " || fail "control member $script missing"
done
dpkg-deb -e "$deb" "$work/control"
for conf in /etc/kestrova/transport.conf /etc/kestrova/grub.conf \
  /etc/kestrova/post_process/post_linux_process.sh \
  /etc/kestrova/post_process/post_windows_process.cmd; do
  grep -qx "$conf" "$work/control/conffiles" || fail "$conf is not a conffile"
done
if command -v shellcheck >/dev/null 2>&1; then
  shellcheck -s sh "$work/control/postinst" "$work/control/prerm" "$work/control/postrm" ||
    fail "shellcheck of the maintainer scripts"
fi

# Where this machine's package lists know the conversion tool, apt must be
# able to resolve the package's dependencies (a simulation: nothing changes).
if command -v apt-get >/dev/null 2>&1 &&
  apt-cache policy virt-v2v 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  apt-get -s -o Debug::NoLocking=1 install "$deb" >"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; fail "apt cannot install the package"; }
  grep -q '^Conf kestrova-transport ' "$work/apt.log" ||
    grep -q 'kestrova-transport is already' "$work/apt.log" ||
    fail "apt would not configure the package: $(tail -5 "$work/apt.log")"
else
  echo "no package lists with virt-v2v: dependency resolution not checked"
fi

# --- file list ------------------------------------------------------------------
list=$(dpkg-deb -c "$deb" | awk '{ printf "%s %s", $1, $6; for (i = 7; i <= NF; i++) printf " %s", $i; print "" }')
expect() {
  echo "$list" | grep -qx -- "$1" || fail "no entry '$1'"
}
expect '-rwxr-xr-x ./usr/bin/kestrova-transport'
expect '-rw-r--r-- ./usr/lib/systemd/system/kestrova-transport.service'
expect '-rwxr-xr-x ./usr/lib/kestrova/certificate'
expect '-rw-r--r-- ./etc/kestrova/transport.conf'
expect '-rw-r--r-- ./etc/kestrova/grub.conf'
expect '-rwxr-xr-x ./etc/kestrova/post_process/post_linux_process.sh'
expect '-rwxr-xr-x ./etc/kestrova/post_process/post_windows_process.cmd'
expect 'drwx------ ./etc/kestrova/tasks/'
expect 'drwxr-xr-x ./etc/kestrova/boot/'
expect 'drwxr-x--- ./var/log/kestrova/v2v/'
expect 'drwxr-xr-x ./v2v/'
expect 'lrwxrwxrwx ./usr/bin/kestrova/parted-3.1/parted/parted -> /usr/sbin/parted'
expect '-rw-r--r-- ./usr/share/doc/kestrova-transport/README.md'
# --- host hygiene: LVM and md keep away from target disks
expect '-rw-r--r-- ./usr/lib/udev/rules.d/62-kestrova-target-disks.rules'
expect '-rw-r--r-- ./usr/lib/udev/rules.d/70-kestrova-target-disks.rules'
expect '-rw-r--r-- ./etc/mdadm/mdadm.conf.d/kestrova-transport.conf'
grep -qx /etc/mdadm/mdadm.conf.d/kestrova-transport.conf "$work/control/conffiles" ||
  fail "/etc/mdadm/mdadm.conf.d/kestrova-transport.conf is not a conffile"
# --- end of host hygiene
if echo "$list" | grep -q '\./usr/local/\|transport\.conf\.sample\|_CPack'; then
  fail "unexpected entries: $(echo "$list" | grep '\./usr/local/\|transport\.conf\.sample\|_CPack')"
fi

# --- the unpacked package as a fake root ------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/kestrova-transport.service
grep -qx 'ExecStart=/usr/bin/kestrova-transport -config /etc/kestrova/transport.conf' "$unit" ||
  fail "unit ExecStart: $(grep ExecStart= "$unit")"
grep -qx 'ExecStartPre=/usr/lib/kestrova/certificate check /etc/kestrova/transport.conf' "$unit" ||
  fail "unit ExecStartPre: $(grep ExecStartPre= "$unit")"
[ "$("$root/usr/bin/kestrova-transport" --version)" = "$("$binary" --version)" ] ||
  fail "packaged daemon --version: $("$root/usr/bin/kestrova-transport" --version)"

# --- the commit in the banner, symbols for stack traces -----------------------
# Built from a git checkout, the daemon names the commit it was built from.
src=$(cd "$(dirname "$0")/.." && pwd)
version=$("$root/usr/bin/kestrova-transport" --version)
if [ -e "$src/.git" ] && command -v git >/dev/null 2>&1; then
  commit=$(echo "$version" | sed -n 's/.*(commit \(.*\))$/\1/p')
  if [ -z "$commit" ]; then
    fail "packaged daemon names no commit: $version"
  elif ! git -C "$src" rev-parse -q --verify "$commit^{commit}" >/dev/null; then
    fail "packaged daemon names $commit, not a commit of $src"
  fi
else
  echo "not a git checkout: the commit in --version not checked"
fi
# Error log lines carry a stack trace symbolised from the symbol table: the
# package drops the debug information but keeps the symbols.
daemon=$root/usr/bin/kestrova-transport
if command -v nm >/dev/null 2>&1 && command -v readelf >/dev/null 2>&1; then
  nm -C "$daemon" 2>/dev/null | grep -q 'kestrova::log::Logger::' ||
    fail "the packaged daemon has no symbol table (stack traces would be bare addresses)"
  if readelf -S "$daemon" | grep -q '\.debug_info'; then
    fail "the packaged daemon carries its debug information"
  fi
else
  fail "nm or readelf is not installed (package binutils)"
fi
# --- end of the commit in the banner, symbols for stack traces ----------------

# --- log rotation, manual pages, systemd readiness ---------------------------
grep -qx /etc/logrotate.d/kestrova-transport "$work/control/conffiles" ||
  fail "/etc/logrotate.d/kestrova-transport is not a conffile"
expect '-rw-r--r-- ./etc/logrotate.d/kestrova-transport'
expect '-rw-r--r-- ./usr/share/man/man8/kestrova-transport.8.gz'
expect '-rw-r--r-- ./usr/share/man/man5/transport.conf.5.gz'
names() { field "$1" | tr ',' '\n' | sed 's/^ *//; s/ .*//'; }
for dep in logrotate ovmf grub-efi-amd64-bin mtools; do
  names Recommends | grep -qx "$dep" || fail "Recommends lacks $dep: $(field Recommends)"
done
# shim-signed's own scripts would install a boot loader on this machine.
names Suggests | grep -qx shim-signed || fail "Suggests lacks shim-signed: $(field Suggests)"
for f in Depends Pre-Depends Recommends; do
  ! names "$f" | grep -qx shim-signed || fail "$f names shim-signed: $(field "$f")"
done
for line in Type=notify NotifyAccess=main; do
  grep -qx "$line" "$unit" || fail "unit lacks $line: $(grep -E '^(Type|NotifyAccess)=' "$unit")"
done
rotate=$root/etc/logrotate.d/kestrova-transport
if command -v logrotate >/dev/null 2>&1; then
  # -d reads and checks the configuration and changes nothing.
  if ! logrotate -d -s "$work/logrotate.state" "$rotate" >"$work/logrotate.out" 2>&1 ||
    grep -q '^error' "$work/logrotate.out"; then
    fail "logrotate refuses the configuration: $(grep '^error' "$work/logrotate.out")"
  fi
else
  fail "logrotate is not installed (dev.sh installs it)"
fi
grep -q 'systemctl kill --kill-whom=main --signal=HUP kestrova-transport.service' "$rotate" ||
  fail "the rotation does not send SIGHUP to the service's main process only"
if command -v man >/dev/null 2>&1; then
  for page in man8/kestrova-transport.8.gz man5/transport.conf.5.gz; do
    # The check Debian's lintian runs: groff warnings on standard error.
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
      man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  done
  # Every configuration key the service reads has its entry in transport.conf(5).
  config_cc=$(dirname "$0")/../src/config/config.cc
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man5/transport.conf.5.gz" 2>/dev/null)
  keys=$(awk '/kFields\[\] = \{/ { on = 1; next } on && /^\};/ { exit }
    on && match($0, /\{"[A-Za-z0-9-]+"/) { print substr($0, RSTART + 2, RLENGTH - 3) }' "$config_cc")
  [ -n "$keys" ] || fail "no configuration keys found in $config_cc"
  for key in $keys; do
    echo "$rendered" | grep -q "^ *$key (" || fail "transport.conf(5) does not describe $key"
  done
else
  fail "man is not installed (dev.sh installs man-db)"
fi
# --- end of log rotation, manual pages, systemd readiness ---------------------

# The unit refuses to start without a certificate, saying which file.
if DPKG_ROOT=$root "$root/usr/lib/kestrova/certificate" check /etc/kestrova/transport.conf 2>"$work/check.err"; then
  fail "certificate check passed without a certificate"
fi
grep -q '/etc/ssl/kestrova.pem does not exist' "$work/check.err" ||
  fail "certificate check message: $(cat "$work/check.err")"

maint() {
  DPKG_ROOT=$root sh "$work/control/$1" "$2" "${3:-}" >"$work/$1.out" 2>&1 ||
    { cat "$work/$1.out"; fail "$1 $2"; }
}
maint postinst configure
pem=$root/etc/ssl/kestrova.pem
if [ -f "$pem" ]; then
  [ "$(stat -c %a "$pem")" = 600 ] || fail "certificate mode $(stat -c %a "$pem")"
  openssl x509 -in "$pem" -noout 2>/dev/null || fail "no certificate in $pem"
  openssl pkey -in "$pem" -noout 2>/dev/null || fail "no private key in $pem"
else
  fail "postinst made no certificate"
fi
if command -v systemctl >/dev/null 2>&1; then
  [ -L "$root/etc/systemd/system/multi-user.target.wants/kestrova-transport.service" ] ||
    fail "postinst did not enable the unit"
fi
DPKG_ROOT=$root "$root/usr/lib/kestrova/certificate" check || fail "certificate check after postinst"
sum=$(sha256sum <"$pem")
maint postinst configure 0.0.1
[ "$(sha256sum <"$pem")" = "$sum" ] || fail "a second configure replaced the certificate"

# Removal keeps tasks and logs; purge removes them (and the certificate
# made at installation) but keeps captured boot images.
echo '{}' >"$root/etc/kestrova/tasks/t1"
echo 'x' >"$root/var/log/kestrova/transport.log"
echo 'x' >"$root/etc/kestrova/boot/2012.mbr"
maint prerm remove
maint postrm remove
[ -f "$root/etc/kestrova/tasks/t1" ] || fail "removal dropped the task files"
[ -f "$root/var/log/kestrova/transport.log" ] || fail "removal dropped the log"
rm -rf "${root:?}/usr" "$root/etc/kestrova/transport.conf" "$root/etc/kestrova/grub.conf" \
  "$root/etc/kestrova/post_process"
maint postrm purge
for gone in etc/kestrova/tasks var/log/kestrova etc/ssl/kestrova.pem v2v var/lib/kestrova-transport \
  etc/systemd/system/multi-user.target.wants/kestrova-transport.service; do
  [ ! -e "$root/$gone" ] || fail "purge left $gone"
done
[ -f "$root/etc/kestrova/boot/2012.mbr" ] || fail "purge removed a captured boot image"

# A certificate the operator put in place is theirs: never replaced, never purged.
rm -rf "$root" && dpkg-deb -x "$deb" "$root"
mkdir -p "$root/etc/ssl" && echo operator >"$root/etc/ssl/kestrova.pem"
maint postinst configure
[ "$(cat "$root/etc/ssl/kestrova.pem")" = operator ] || fail "postinst replaced the operator's certificate"
maint postrm purge
[ -f "$root/etc/ssl/kestrova.pem" ] || fail "purge removed the operator's certificate"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
