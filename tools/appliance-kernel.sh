# shellcheck shell=bash
# A kernel for libguestfs's appliance (the conversion's appliance and
# virt-v2v's), for the tests, the demo and the boot proof (sourced).
#
#   appliance_kernel <cache dir>
#       supermin boots a kernel of this machine's: it takes the newest
#       /boot/vmlinuz-* with its /lib/modules. A machine without one (a
#       container, a VM booted from outside) gets Debian's kernel package
#       unpacked once into <cache dir>/appliance-kernel, never installed (no
#       initramfs or boot loader hook runs on this machine), and named to
#       supermin through SUPERMIN_KERNEL, SUPERMIN_MODULES and
#       SUPERMIN_KERNEL_VERSION (exported). Prints what it chose; returns
#       non-zero with a message on standard error when it cannot get one.

appliance_kernel() {
  local dir=$1/appliance-kernel pkg tmp ver
  compgen -G "/boot/vmlinuz-*" >/dev/null && return 0
  if ! compgen -G "$dir/boot/vmlinuz-*" >/dev/null; then
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
    if [[ -z $pkg ]]; then
      echo "no kernel for the appliance: /boot has none and apt knows no linux-image-amd64" >&2
      return 1
    fi
    tmp=$(mktemp -d)
    if ! (cd "$tmp" && apt-get download -q "$pkg" >/dev/null 2>&1); then
      rm -rf "$tmp"
      echo "apt-get download $pkg failed" >&2
      return 1
    fi
    rm -rf "$dir.new"
    mkdir -p "$(dirname "$dir")"
    dpkg-deb -x "$tmp"/*.deb "$dir.new"
    rm -rf "$tmp"
    ver=$(basename "$(compgen -G "$dir.new/boot/vmlinuz-*" | sort -V | tail -n 1)")
    depmod -b "$dir.new" "${ver#vmlinuz-}"
    rm -rf "$dir"
    mv "$dir.new" "$dir"
  fi
  # supermin copies what the appliance's packages list, /lib/modules among
  # it, and stops when this machine has no such directory.
  [[ -d /lib/modules ]] || mkdir -m 0755 /lib/modules
  ver=$(basename "$(compgen -G "$dir/boot/vmlinuz-*" | sort -V | tail -n 1)")
  ver=${ver#vmlinuz-}
  export SUPERMIN_KERNEL=$dir/boot/vmlinuz-$ver SUPERMIN_MODULES=$dir/lib/modules/$ver \
    SUPERMIN_KERNEL_VERSION=$ver
  echo "== appliance kernel: $SUPERMIN_KERNEL (unpacked, not installed)"
}
