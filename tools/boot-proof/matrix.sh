#!/usr/bin/env bash
# The boot proof over the source guests operators bring: each variant is
# migrated and converted by the daemon and booted on virtio under its
# target's firmware by run.sh (with BOOT_PROOF_VARIANT and BOOT_PROOF_MATRIX
# set: the first-boot flag is left out of the booted copy, see run.sh), its
# log in the matrix directory, and the outcomes end in one table.
#
# Usage: matrix.sh <build directory> [VARIANT...]   (default: all nine)
# Variants: plain no-virtio lvm-split grub-legacy whole-disk bullseye (BIOS
# guests, SeaBIOS targets) and uefi uefi-to-bios uefi-disk (the UEFI guest:
# root partition and ESP onto a UEFI target booted under OVMF, the same onto
# a BIOS target booted under SeaBIOS, the whole GPT disk under OVMF).
# no-virtio needs virt-v2v (apt-get install virt-v2v). Environment: as
# run.sh; BOOT_PROOF_MATRIX_LOGS names the directory for the logs (default:
# a new one under /tmp).
set -uo pipefail

BUILD=${1:?usage: matrix.sh <build directory> [VARIANT...]}
shift
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ALL=(plain no-virtio lvm-split grub-legacy whole-disk bullseye uefi uefi-to-bios uefi-disk)
BUILT=("${ALL[@]}")
variants=("$@")
((${#variants[@]})) || variants=("${ALL[@]}")
for v in "${variants[@]}"; do
  [[ " ${ALL[*]} " == *" $v "* ]] || { echo "matrix: unknown variant $v (${ALL[*]})" >&2; exit 2; }
done

LOGS=${BOOT_PROOF_MATRIX_LOGS:-$(mktemp -d /tmp/kestrova-boot-matrix.XXXXXX)}
mkdir -p "$LOGS"
rows=()
failed=0
for v in "${variants[@]}"; do
  if [[ " ${BUILT[*]} " != *" $v "* ]]; then
    rows+=("$v|-|-|-|-|NOT BUILT|no guest builder for this variant yet")
    failed=1
    continue
  fi
  echo "== variant $v (log: $LOGS/$v.log)"
  rm -f "$LOGS/$v.result"
  BOOT_PROOF_VARIANT=$v BOOT_PROOF_MATRIX=1 BOOT_PROOF_RESULT=$LOGS/$v.result \
    "$HERE/run.sh" "$BUILD" >"$LOGS/$v.log" 2>&1
  rc=$?
  if [[ -s $LOGS/$v.result ]]; then
    rows+=("$(head -n 1 "$LOGS/$v.result")")
  else
    rows+=("$v|-|-|-|-|FAILED (exit $rc)|$(grep -av '^[[:space:]]*$' "$LOGS/$v.log" | tail -n 1 | tr '|' ' ')")
  fi
  ((rc == 0)) || failed=1
done

echo
printf '%-13s %-22s %-9s %-14s %-13s %-7s %-22s %s\n' variant layout firmware virt-v2v "conversion s" "boot s" verdict "control / last console lines"
for row in "${rows[@]}"; do
  IFS='|' read -r v layout firmware conv boot verdict note <<<"$row"
  # Only variant no-virtio asks for the real virt-v2v (NeedV2V); its
  # conversion time is nearly all virt-v2v's.
  v2v=no
  [[ $v != no-virtio ]] || v2v="yes ($(awk -v s="$conv" 'BEGIN { if (s + 0 > 0) printf "%.1f min", s / 60; else print "?" }'))"
  [[ $verdict != "NOT BUILT" ]] || v2v=-
  printf '%-13s %-22s %-9s %-14s %-13s %-7s %-22s %s\n' "$v" "$layout" "$firmware" "$v2v" "$conv" "$boot" "$verdict" "$note"
done
echo "logs: $LOGS"
exit "$failed"
