#!/bin/bash
# The machine proof's part inside the conversion-machine VM (the rig runs it
# as /host/run.sh, as root, in the machine's own mount namespace). It
# installs the package offline, configures and starts the shipped unit, then
# migrates and converts a Linux system onto the target disk found by its
# serial, and checks that the machine's own mount table and /sys/block never
# saw the conversion's mounts. Its parameters come from /host/proof.env
# (written by run.sh); what the host prints comes from /host/out/summary.
#
# With MACHINE_PROOF_HOOK=restart (kestrova-sim's --before-convert runs a
# copy of this script so) it restarts the unit between the last block and
# the conversion request, so the conversion is asked of a daemon that found
# its task again by the disk's serial.
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
UNIT=kestrova-transport
OUT=/host/out
SUMMARY=$OUT/summary
LOG=/var/log/kestrova/transport.log

note() { printf '%-22s %s\n' "$1:" "$2" >>"$SUMMARY"; }
say() { echo "== [guest] $*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
main_pid() { systemctl show -p MainPID --value "$UNIT"; }
disks() {
  local d
  for d in /sys/block/*; do
    [[ -e $d || -L $d ]] && printf '%s ' "${d##*/}"
  done
  return 0
}

if [[ ${MACHINE_PROOF_HOOK:-} == restart ]]; then
  old=$(main_pid)
  t0=$(now)
  systemctl restart "$UNIT"
  new=$(main_pid)
  [[ $new != 0 && $new != "$old" ]] || { echo "restart: MainPID $old, then $new" >&2; exit 1; }
  echo "   unit restarted between the last block and the conversion request: pid $old -> $new in $(since "$t0") s"
  note "restart" "pid $old -> $new in $(since "$t0") s (systemctl restart, Type=notify)"
  exit 0
fi

# shellcheck source=/dev/null
source /host/proof.env
: "${SERIAL:?}" "${MAPPED_UUID:?}" "${TASK:?}" "${OS_NAME:?}" "${KERNEL_VER:?}" "${RESTART:?}"
: >"$SUMMARY"
SAMPLER=""
POLLER=""
DISK=""

# shellcheck disable=SC2317  # called through the trap below
finish() {
  local status=$?
  set +e
  [[ -z $SAMPLER ]] || kill "$SAMPLER" 2>/dev/null
  [[ -z $POLLER ]] || kill "$POLLER" 2>/dev/null
  cp "$LOG" "$OUT/transport.log" 2>/dev/null
  journalctl -b --no-pager -o short-monotonic >"$OUT/journal.txt" 2>&1
  findmnt -rn >"$OUT/findmnt.after" 2>&1
  if ((status != 0)); then
    echo "== [guest] failed (status $status); the unit and the daemon's log:"
    systemctl status --no-pager "$UNIT" 2>&1 | tail -n 15
    tail -n 30 "$LOG" 2>/dev/null
  fi
  exit "$status"
}
trap finish EXIT

# --- the machine: systemd, shared propagation, the target disk by serial ------
[[ $(ps -p 1 -o comm=) == systemd ]] || { echo "PID 1 is not systemd" >&2; exit 1; }
[[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]] ||
  { echo "not in the machine's mount namespace" >&2; exit 1; }
PROPAGATION=$(findmnt -no PROPAGATION /)
SYS_PROPAGATION=$(findmnt -no PROPAGATION /sys)
[[ $PROPAGATION == shared* ]] || { echo "/ has propagation $PROPAGATION, not shared" >&2; exit 1; }
for d in /sys/block/*; do
  [[ $(cat "$d/serial" 2>/dev/null) != "$SERIAL" ]] || DISK=${d##*/}
done
[[ -n $DISK ]] || { echo "no disk with serial $SERIAL" >&2; ls /sys/block >&2; exit 1; }
DISKS_BEFORE=$(disks)
say "PID 1 systemd $(systemctl --version | head -n 1 | cut -d' ' -f2), / $PROPAGATION, /sys $SYS_PROPAGATION"
say "disks: $DISKS_BEFORE; serial $SERIAL is /dev/$DISK"
note "machine" "PID 1 systemd, / and /sys with $PROPAGATION/$SYS_PROPAGATION propagation, disks $DISKS_BEFORE"
note "target disk" "/dev/$DISK (serial $SERIAL), task MappedUuid $MAPPED_UUID"

# --- the package, offline ------------------------------------------------------
deb=$(compgen -G "/host/kestrova-transport_*.deb" | head -n 1)
[[ -n $deb ]] || { echo "no package in /host" >&2; exit 1; }
cp "$deb" /root/
say "apt-get install ./${deb##*/} (offline)"
t0=$(now)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/root/${deb##*/}" \
  >"$OUT/apt.log" 2>&1 || { tail -n 30 "$OUT/apt.log"; exit 1; }
INSTALL_SECS=$(since "$t0")
grep -E '^(Setting up|kestrova-transport)' "$OUT/apt.log" | sed 's/^/   /'
[[ $(systemctl is-enabled "$UNIT") == enabled ]] || { echo "the unit is not enabled" >&2; exit 1; }
! systemctl -q is-active "$UNIT" || { echo "the installation started the unit" >&2; exit 1; }
[[ -s /etc/ssl/kestrova.pem ]] || { echo "postinst made no certificate" >&2; exit 1; }
note "install" "apt-get install ./${deb##*/} in ${INSTALL_SECS} s, offline; unit enabled, not started; postinst made /etc/ssl/kestrova.pem"

# --- configuration: the defaults, on loopback, with a certificate for it -----
# The postinst's certificate names this machine's host name and addresses; the
# simulated peers talk to 127.0.0.1, so the service gets one for that, which
# also serves as the peers' own (the tools/daemon.sh arrangement).
cp /host/kestrova-sim /usr/local/bin/kestrova-sim
PEM=/etc/kestrova/proof.pem
kestrova-sim gencert "$PEM" 127.0.0.1 localhost >/dev/null
chmod 600 "$PEM"
printf '%s\n' \
  '# The machine proof: the shipped defaults, on loopback.' \
  'bind-address = "127.0.0.1"' \
  'rpc-port = "9901"' \
  'conductor-port = "9900"' \
  'packer-port = "9902"' \
  "https-certificate = \"$PEM\"" \
  "ca-certificate = \"$PEM\"" \
  '# This VM has no KVM.' \
  'v2v-force-tcg = true' >/etc/kestrova/transport.conf

# --- the shipped unit, as it is ------------------------------------------------
FRAGMENT=$(systemctl show -p FragmentPath --value "$UNIT")
DROPINS=$(systemctl show -p DropInPaths --value "$UNIT")
SHIPPED=$(dpkg -L kestrova-transport | grep '/systemd/system/kestrova-transport\.service$' | head -n 1)
[[ -n $SHIPPED && $(realpath "$FRAGMENT") == "$(realpath "$SHIPPED")" ]] ||
  { echo "unit $FRAGMENT is not the package's ${SHIPPED:-(none)}" >&2; exit 1; }
# dpkg --verify names every file of the package that differs from what it
# installed.
! dpkg --verify kestrova-transport | grep -q 'kestrova-transport\.service$' ||
  { echo "$SHIPPED differs from the package's" >&2; exit 1; }
[[ -z $DROPINS ]] || { echo "the unit has drop-ins: $DROPINS" >&2; exit 1; }
! grep -q '^MountFlags' "$FRAGMENT" || { echo "the shipped unit sets MountFlags" >&2; exit 1; }
t0=$(now)
systemctl start "$UNIT"
START_SECS=$(since "$t0")
PID=$(main_pid)
[[ $(readlink "/proc/$PID/ns/mnt") == "$(readlink /proc/1/ns/mnt)" ]] ||
  { echo "the service runs in a mount namespace of its own" >&2; exit 1; }
say "systemctl start $UNIT: active in $START_SECS s (pid $PID, $FRAGMENT, no drop-ins, the machine's mount namespace)"
note "unit" "$FRAGMENT as shipped (no drop-ins, no MountFlags), active in ${START_SECS} s, the daemon in the machine's mount namespace"

# --- what the machine sees while the task runs ---------------------------------
# Two watchers. findmnt --poll reports every change of the machine's mount
# table as it happens. The sampler, as often as it can (TCG makes each tool
# start slow), lists the machine's /sys/block and the mounts the machine's
# table has beyond the ones before the task, and, while a thread of the
# daemon is in another mount namespace (a conversion run), collects the
# mounts that namespace has and the machine's has not.
MACHINE_NS=$(stat -Lc %i /proc/1/ns/mnt)
# systemd's credential mounts for runs of its own units come and go on
# their own (see the events below); the service's own still count.
own_mounts() {
  awk '!/^\/run\/credentials\/[^\/]+$/ || $0 == "/run/credentials/kestrova-transport.service"' | sort
}
mount_targets() { findmnt -rn -o TARGET | own_mounts; }
findmnt -rn -o TARGET,SOURCE,FSTYPE | sort >"$OUT/findmnt.before"
mount_targets >/run/machine-proof.before
: >/run/machine-proof.conversion
sample() {
  local pid="" t ino conv conv_only extra
  set +e
  until [[ -e /run/machine-proof.stop ]]; do
    [[ -n $pid && -d /proc/$pid ]] || pid=$(main_pid)
    conv="-"
    conv_only=0
    while read -r t ino; do
      [[ $ino == "$MACHINE_NS" ]] || { conv=$t; break; }
    done < <(stat -Lc '%n %i' /proc/"$pid"/task/*/ns/mnt 2>/dev/null)
    mount_targets >/run/machine-proof.now
    if [[ $conv != - ]]; then
      nsenter --mount="$conv" findmnt -rn -o TARGET 2>/dev/null | own_mounts |
        comm -13 /run/machine-proof.now - >/run/machine-proof.conv-now
      conv_only=$(wc -l </run/machine-proof.conv-now)
      cat /run/machine-proof.conv-now >>/run/machine-proof.conversion
      conv=${conv#/proc/}
      conv=${conv%/ns/mnt}
    fi
    extra=$(comm -13 /run/machine-proof.before /run/machine-proof.now | wc -l)
    echo "$(cut -d' ' -f1 /proc/uptime) disks=$(disks)| machine_extra_mounts=$extra conversion=$conv conversion_only_mounts=$conv_only"
    sleep 0.2
  done
}
findmnt --poll -rn -o ACTION,TARGET,SOURCE,FSTYPE >"$OUT/machine-mount-events.txt" 2>&1 &
POLLER=$!
rm -f /run/machine-proof.stop
sample >"$OUT/samples.txt" 2>"$OUT/samples.err" &
SAMPLER=$!

# --- the migration and the conversion -------------------------------------------
HOOK=()
if [[ $RESTART == 1 ]]; then
  install -m 0755 /host/run.sh /root/machine-proof-hook.sh
  HOOK=(--before-convert /root/machine-proof-hook.sh)
  export MACHINE_PROOF_HOOK=restart
fi
say "kestrova-sim migrate: the root partition onto uuid=$MAPPED_UUID, then the conversion"
t0=$(now)
set +e
kestrova-sim migrate --transport 127.0.0.1:9901 --ca "$PEM" \
  --conductor-port 9900 --packer-port 9902 \
  --image "/host/source-root.img:uuid=$MAPPED_UUID" --layout part --fs ext4 \
  --os-name "$OS_NAME" --kernel-ver "$KERNEL_VER" --task "$TASK" --streams 2 \
  --convert --timeout 1500 "${HOOK[@]}" 2>&1 | tee "$OUT/migrate.out"
rc=${PIPESTATUS[0]}
set -e
unset MACHINE_PROOF_HOOK
MIGRATE_SECS=$(since "$t0")
sleep 1
touch /run/machine-proof.stop
wait "$SAMPLER" 2>/dev/null || true
kill "$POLLER" 2>/dev/null || true
wait "$POLLER" 2>/dev/null || true
SAMPLER=""
POLLER=""
((rc == 0)) || { echo "kestrova-sim migrate exited with status $rc" >&2; exit 1; }
grep -q '^verdict: OK.*(converted)' "$OUT/migrate.out" || { echo "no converted verdict" >&2; exit 1; }
CONVERT_SECS=$(sed -n 's/^conversion finished (301): success in \([0-9.]*\) s$/\1/p' "$OUT/migrate.out")
[[ -n $CONVERT_SECS ]] || { echo "no 301 success" >&2; exit 1; }
MIGRATED=$(sed -n 's/^migrated \(.*\) in [0-9.]* s:.*/\1/p' "$OUT/migrate.out")
FOUND=$(grep -c '"msg":"Found device from uuid"' "$LOG" || true)
note "migration" "${MIGRATED:-?}; set-up to 301 in ${MIGRATE_SECS} s, the conversion (code 10 to 301 success) ${CONVERT_SECS} s"
note "serial lookups" "$FOUND \"Found device from uuid\" in the daemon's log (set-up$([[ $RESTART == 1 ]] && echo ', the restarted daemon loading its task'))"

# --- the checks ------------------------------------------------------------------
FAILED=()
SAMPLES=$(grep -c . "$OUT/samples.txt" || true)
SPAN=$(awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.0f", b - a }' "$OUT/samples.txt")
[[ ! -s $OUT/samples.err ]] || FAILED+=("the sampler reported: $(head -n 3 "$OUT/samples.err" | paste -sd ';')")
BAD_DISKS=$(grep -vcF "disks=$DISKS_BEFORE|" "$OUT/samples.txt" || true)
LEAKED=$(grep -vc 'machine_extra_mounts=0 ' "$OUT/samples.txt" || true)
CONV_SAMPLES=$(grep -c 'conversion=[0-9]' "$OUT/samples.txt" || true)
CONV_MAX=$(sed -n 's/.*conversion_only_mounts=\([0-9]*\)$/\1/p' "$OUT/samples.txt" | sort -n | tail -n 1)
sort -u /run/machine-proof.conversion >"$OUT/conversion-mounts.txt"
CONV_VIEWS=$(grep -E '/sys/block$|/sys/class/block$|/proc/partitions$' "$OUT/conversion-mounts.txt" |
  sed 's/.*kestrova-mkconfig\.[^/]*/<adapter root>/' | sort -u | paste -sd ' ' || true)
# systemd mounts a ramfs of credentials for the runs of its own units (the
# tmpfiles clean-up timer fires 15 minutes after boot, within a run this
# long); those are the machine's own changes, not the conversion's. Any other
# change counts, the service's own credentials included.
awk '!($1 ~ /^u?mount$/ && $2 ~ /^\/run\/credentials\/[^\/]+$/ && $3 == "ramfs" && $4 == "ramfs" &&
       $2 != "/run/credentials/kestrova-transport.service")' \
  "$OUT/machine-mount-events.txt" >"$OUT/machine-mount-events.counted"
EVENTS=$(grep -c . "$OUT/machine-mount-events.counted" || true)
SYSTEMD_EVENTS=$(($(grep -c . "$OUT/machine-mount-events.txt" || true) - EVENTS))
DISKS_AFTER=$(disks)
((SAMPLES > 0)) || FAILED+=("no samples were taken")
((BAD_DISKS == 0)) || FAILED+=("$BAD_DISKS of $SAMPLES samples of /sys/block were not \"$DISKS_BEFORE\"")
[[ $DISKS_AFTER == "$DISKS_BEFORE" ]] || FAILED+=("/sys/block afterwards: $DISKS_AFTER")
((LEAKED == 0)) || FAILED+=("$LEAKED samples saw mounts in the machine's table that were not there before")
((EVENTS == 0)) || FAILED+=("findmnt --poll saw $EVENTS changes of the machine's mount table: $(head -n 5 "$OUT/machine-mount-events.counted" | paste -sd ';')")
((CONV_SAMPLES > 0)) || FAILED+=("no sample caught the conversion in a mount namespace of its own")
note "/sys/block" "$SAMPLES samples over $SPAN s, every one \"$DISKS_BEFORE\"; the machine's mount table unchanged throughout (findmnt --poll: $EVENTS changes; $SYSTEMD_EVENTS of systemd's credential mounts for its own units not counted)"
note "conversion namespace" "seen in $CONV_SAMPLES samples, holding up to ${CONV_MAX:-0} mounts the machine's table had not (${CONV_VIEWS:-no block view mask caught}; all in out/conversion-mounts.txt)"
UNITS=$(journalctl -b --no-pager -o cat | grep -E 'sys-block\.mount|sys-class-block\.mount|proc-partitions\.mount' || true)
UNITS+=$(systemctl list-units --all --no-legend --plain --type=mount | grep -E 'sys-block\.mount|sys-class-block\.mount|proc-partitions\.mount' || true)
[[ -z $UNITS ]] || FAILED+=("the journal or systemd names the block views' mount units: $UNITS")
note "journal" "no sys-block.mount, sys-class-block.mount or proc-partitions.mount (journalctl -b, systemctl list-units)"
findmnt -rn -o TARGET,SOURCE,FSTYPE | sort >"$OUT/findmnt.after.sorted"
if ! diff "$OUT/findmnt.before" "$OUT/findmnt.after.sorted" >"$OUT/findmnt.diff"; then
  FAILED+=("the machine's mount table changed: $(tr '\n' ';' <"$OUT/findmnt.diff")")
fi
if findmnt -rn -o SOURCE | grep -q "^/dev/$DISK"; then
  FAILED+=("/dev/$DISK is still mounted on the machine")
fi
note "findmnt" "the machine's mount table after the task is the one before it ($(wc -l <"$OUT/findmnt.before") mounts); nothing of /dev/$DISK mounted"
if journalctl -b --no-pager -o cat -u "$UNIT" | grep -q 'realpath: /sys/class/block'; then
  FAILED+=("the unit's journal shows the realpath failure")
fi
# --- the control: the same mounts in the machine's namespace ------------------
# What a conversion run did before it had a namespace of its own: a bind
# mount of /sys and a tmpfs over its block/. Here that must reach the
# machine's /sys/block and the journal, or the checks above prove nothing.
CURSOR=$(journalctl -n 0 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
CTL=$(mktemp -d /tmp/machine-proof-control.XXXXXX)
mkdir "$CTL/sys"
mount --bind /sys "$CTL/sys"
mount -t tmpfs -o mode=755,nosuid kestrova-control "$CTL/sys/block"
CTL_DISKS=$(disks)
umount "$CTL/sys/block"
umount "$CTL/sys"
rmdir "$CTL/sys" "$CTL"
CTL_UNIT=""
for _ in $(seq 20); do
  CTL_UNIT=$(journalctl --after-cursor "$CURSOR" --no-pager -o cat | grep -o 'sys-block\.mount.*' | head -n 1 || true)
  [[ -z $CTL_UNIT ]] || break
  sleep 0.5
done
[[ $CTL_DISKS != "$DISKS_BEFORE" ]] ||
  FAILED+=("control: a tmpfs over a bind mount of /sys left the machine's /sys/block as it was: the propagation the proof guards against is not there")
[[ -n $CTL_UNIT ]] || FAILED+=("control: the journal did not name sys-block.mount for the control's mount")
[[ $(disks) == "$DISKS_BEFORE" ]] || FAILED+=("control: /sys/block not restored: $(disks)")
note "control" "the same tmpfs over a bind mount of /sys made in the machine's namespace: /sys/block showed \"${CTL_DISKS:-nothing}\", the journal \"$CTL_UNIT\""

say "stopping $UNIT"
t0=$(now)
systemctl stop "$UNIT"
RESULT=$(systemctl show -p Result --value "$UNIT")
[[ $RESULT == success ]] || FAILED+=("the unit stopped with result $RESULT")
note "stop" "systemctl stop in $(since "$t0") s, result $RESULT"
sfdisk -d "/dev/$DISK" | sed 's/^/   /'
sync
if ((${#FAILED[@]})); then
  for f in "${FAILED[@]}"; do echo "FAILED: $f"; done
  exit 1
fi
say "all checks passed"
