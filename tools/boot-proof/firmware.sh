# shellcheck shell=bash
# The firmware a proof boots a disk with under qemu (sourced by make-guest.sh
# and run.sh).
#
#   firmware_args <bios|uefi> <work dir>
#       sets FIRMWARE_ARGS to qemu's machine and firmware arguments. "bios":
#       the pc machine with qemu's own SeaBIOS. "uefi": the q35 machine with
#       OVMF, its code read-only as pflash unit 0 and a fresh copy of its
#       variable store as unit 1 (<work dir>/OVMF_VARS.fd, copied anew on
#       every call, so no boot sees the boot entries or settings an earlier
#       one stored). Fails with a message when OVMF is missing (the host
#       package ovmf).
#
# Environment: OVMF_CODE and OVMF_VARS name other OVMF files (default the
# 4 MiB builds without Secure Boot of Debian's ovmf package).

# shellcheck disable=SC2034  # FIRMWARE_ARGS is the caller's
firmware_args() { # bios|uefi work-dir
  local code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
  local vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
  case $1 in
  bios) FIRMWARE_ARGS=(-machine pc) ;;
  uefi)
    if [[ ! -r $code || ! -r $vars ]]; then
      echo "no OVMF firmware at $code and $vars (apt-get install ovmf)" >&2
      return 1
    fi
    install -m 0600 "$vars" "$2/OVMF_VARS.fd"
    FIRMWARE_ARGS=(-machine q35
      -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
      -drive "if=pflash,format=raw,unit=1,file=$2/OVMF_VARS.fd")
    ;;
  *)
    echo "unknown firmware $1 (bios, uefi)" >&2
    return 1
    ;;
  esac
}
