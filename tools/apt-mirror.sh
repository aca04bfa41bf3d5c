# shellcheck shell=bash
# Sourced by the scripts that debootstrap a Debian 12 root
# (tools/boot-proof/make-guest.sh, packaging/test_install_chroot.sh).

# The mirror apt already uses on this machine, so a build works wherever apt
# does; the security archive is not a full mirror and is skipped.
default_mirror() {
  local uri
  uri="$(
    {
      cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }'
      cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
    } | grep -E '^https?://[^ ]*/debian/?$' | head -n 1
  )" || true
  printf '%s\n' "${uri:-http://deb.debian.org/debian}"
}
