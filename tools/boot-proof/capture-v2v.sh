#!/usr/bin/env bash
# Runs Debian 12's virt-v2v-in-place once against the cached Debian 12 guest
# (see make-guest.sh), the way the conversion step drives it, and keeps what
# it printed as test fixtures for the conversion output reader:
#
#   tests/data/virt_v2v_in_place_2.2_debian12.stdout.txt   standard output
#   tests/data/virt_v2v_in_place_2.2_debian12.stderr.txt   error output (trace)
#   tests/data/virt_v2v_in_place_2.2_debian12.README.txt   how it was made
#   tests/data/virt_v2v_version_2.2.txt                    tool versions
#
# The cached image is never written: it is copied (sparse) into a work
# directory under /dev/shm, and the tool works on a qcow2 overlay over that
# copy, made as the conversion step makes it:
#   qemu-img create -f qcow2 -F raw -b <raw disk> <dir>/overlay.qcow2
#   virt-v2v-in-place -x -i disk <dir>/overlay.qcow2 -root first
# with LIBGUESTFS_BACKEND=direct, LIBGUESTFS_BACKEND_SETTINGS=force_tcg (the
# paravirtual /dev/kvm of these machines cannot run a guest kernel, and
# libguestfs hangs on it), LIBGUESTFS_MEMSIZE=285 (as the service sets it) and
# LC_ALL=C. Under TCG a run takes 10 to 15 minutes; it is cut off after
# KESTROVA_V2V_TIMEOUT (default 45m).
#
# Usage: capture-v2v.sh [image]   (default: the image make-guest.sh caches;
#                                  built first when missing)
# Needs root only when the image has to be built.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
data="${KESTROVA_FIXTURE_DIR:-$repo/tests/data}"
image="${1:-${KESTROVA_CACHE:-/var/cache/kestrova-dev}/guest/debian12.raw}"
time_limit="${KESTROVA_V2V_TIMEOUT:-45m}"
readonly prefix="virt_v2v_in_place_2.2_debian12"
readonly keep_whole=$((5 * 1024 * 1024))
readonly keep_part=$((1024 * 1024))

work=""
child=""

log() { printf 'capture-v2v: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# shellcheck disable=SC2317  # called through the trap below
cleanup() {
  local rc=$?
  set +e
  if [[ -n "$child" ]] && kill -0 "$child" 2>/dev/null; then
    kill -TERM "$child"
    wait "$child"
  fi
  [[ -n "$work" && -d "$work" ]] && rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

for tool in qemu-img virt-v2v virt-v2v-in-place nbdkit; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing (apt-get install --no-install-recommends virt-v2v nbdkit qemu-utils linux-image-amd64)"
done
if [[ ! -e "$image" ]]; then
  log "no image at $image; building it"
  "$here/make-guest.sh"
fi
[[ -f "$image" ]] || die "no image at $image"
mkdir -p "$data"

{
  virt-v2v --version
  virt-v2v-in-place --version
} >"$data/virt_v2v_version_2.2.txt"

work="$(mktemp -d /dev/shm/kestrova-v2v.XXXXXX)"
disk="$work/disk.raw"
overlay="$work/overlay.qcow2"
out="$work/stdout.txt"
err="$work/stderr.txt"

log "copying $image"
cp --sparse=always "$image" "$disk"
qemu-img create -q -f qcow2 -F raw -b "$disk" "$overlay"

cmd=(virt-v2v-in-place -x -i disk "$overlay" -root first)
run_env=(LIBGUESTFS_BACKEND=direct LIBGUESTFS_BACKEND_SETTINGS=force_tcg
  LIBGUESTFS_MEMSIZE=285 LC_ALL=C)
log "running ${cmd[*]} (up to $time_limit)"
started_at="$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
t0="$(date +%s%N)"
env "${run_env[@]}" timeout --signal=TERM --kill-after=30s "$time_limit" \
  "${cmd[@]}" </dev/null >"$out" 2>"$err" &
child=$!
status=0
wait "$child" || status=$?
child=""
t1="$(date +%s%N)"
seconds=$(((t1 - t0) / 1000000000))
log "exit status $status after ${seconds}s"

# What landed in the overlay, and proof that the backing copy was left alone.
overlay_info="$(qemu-img info "$overlay")"
overlay_bytes="$(qemu-img map --output=json "$overlay" |
  jq '[.[] | select(.depth == 0 and .data) | .length] | add // 0')"
if cmp -s "$image" "$disk"; then
  backing_note="unchanged (byte-identical to the cached image)"
else
  backing_note="CHANGED (differs from the cached image)"
fi

# Keeps a file whole up to 5 MiB; a larger one keeps its first and last MiB
# around a marked cut.
keep() {
  local src=$1 dst=$2 size
  size="$(stat -c %s "$src")"
  if ((size <= keep_whole)); then
    cp "$src" "$dst"
    echo "whole ($size bytes)"
    return
  fi
  {
    head -c "$keep_part" "$src"
    printf '\n[... cut by capture-v2v.sh: %d of %d bytes left out ...]\n' \
      $((size - 2 * keep_part)) "$size"
    tail -c "$keep_part" "$src"
  } >"$dst"
  echo "CUT: first and last $keep_part bytes of $size, with a marked cut"
}
stdout_note="$(keep "$out" "$data/$prefix.stdout.txt")"
stderr_note="$(keep "$err" "$data/$prefix.stderr.txt")"

cat >"$data/$prefix.README.txt" <<EOF
Output of one real run of virt-v2v-in-place, kept as a fixture for the
conversion output reader. Made by tools/boot-proof/capture-v2v.sh.

Date:        $started_at
Host:        $(sed -n 's/^PRETTY_NAME=//p' /etc/os-release | tr -d '"'), kernel $(uname -r), $(nproc) CPUs, guest run under TCG
Tools:       $(virt-v2v-in-place --version), $(qemu-img --version | head -n 1)
Guest:       Debian 12 built by tools/boot-proof/make-guest.sh: raw 2 GiB,
             msdos label, one ext4 partition, linux-image-amd64, grub-pc,
             /etc/fstab and grub.cfg naming /dev/sda1
Overlay:     qemu-img create -f qcow2 -F raw -b $disk $overlay
Command:     ${cmd[*]}
Environment: ${run_env[*]}
             (standard input /dev/null; standard output and error to
             separate files)
Exit status: $status
Duration:    $seconds s
stdout:      $stdout_note
stderr:      $stderr_note
Overlay:     $((overlay_bytes / 1024 / 1024)) MiB ($overlay_bytes bytes) of data written
             into the overlay; the raw backing disk was $backing_note.

The work directory ($work) existed only for the run;
paths in the output name it.

qemu-img info of the overlay after the run:
$overlay_info
EOF
log "wrote $data/$prefix.{stdout,stderr,README}.txt"
exit "$status"
