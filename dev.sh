#!/usr/bin/env bash
# The one entry point for developers and CI.
#   ./dev.sh demo            whole migration of a generated disk image through the daemon
#   ./dev.sh boot-proof      migrate and convert a Debian 12 guest, boot it on virtio (root)
#   ./dev.sh boot-proof --matrix [VARIANT...]   the same over the source variants
#   ./dev.sh machine-proof   the .deb's unit on a systemd VM migrates and converts; the disk boots (root)
#   ./dev.sh test [--quick]  build and run every test, then (unless --quick) fuzz and the ASan/UBSan build
#   ./dev.sh build [preset]  configure and build (release, debug or asan; default release)
#   ./dev.sh bench [--peer]  ingest benchmark; --peer: server CPU against a reference block server
#   ./dev.sh fuzz [secs]     build the fuzz targets with clang and run each on its seeds (30 s)
#   ./dev.sh format          clang-format every C++ file
# Each verb first installs what is missing (Debian 12 packages), then builds.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
# shellcheck source=tools/appliance-kernel.sh
source "$ROOT/tools/appliance-kernel.sh"

PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libssl-dev openssl libprotobuf-dev protobuf-compiler libtomlplusplus-dev nlohmann-json3-dev
  libdeflate-dev zlib1g-dev libre2-dev libfmt-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  parted fdisk util-linux e2fsprogs dosfstools dmidecode
  qemu-utils gdisk xfsprogs ntfs-3g lvm2 udev grub-pc-bin grub2-common
  busybox-static shellcheck qemu-system-x86
  mdadm prometheus-cpp-dev curl prometheus
  file dpkg-dev
  libsystemd-dev logrotate man-db
  libguestfs-dev ovmf grub-efi-amd64-bin mtools
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    # udev and lvm2 bring daemons: on a machine that runs none (this is the
    # case on build and CI machines), keep the install from starting them,
    # since a udevd would change how loop partition nodes appear under tests.
    local policy=/usr/sbin/policy-rc.d made_policy=""
    if [[ ! -e $policy ]]; then
      printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
      $sudo chmod 755 "$policy"
      made_policy=1
    fi
    local rc=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
    [[ -z $made_policy ]] || $sudo rm -f "$policy"
    return "$rc"
  fi
}

# The boot check's integration test boots a real Debian kernel. It is
# unpacked from linux-image-amd64's current package into the cache, never
# installed: no initramfs or boot loader hook runs on this machine. Only the
# kernel and the modules the test guest loads are kept. Without root or the
# package the test skips and says why.
fetch_boot_check_kernel() {
  local dir=${KESTROVA_CACHE:-/var/cache/kestrova-dev}/boot-check-kernel pkg tmp ver m
  compgen -G "$dir/boot/vmlinuz-*" >/dev/null && return 0
  [[ $(id -u) -eq 0 ]] || return 0
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
  [[ -n $pkg ]] || return 0
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -q "$pkg" >/dev/null 2>&1) &&
    dpkg-deb -x "$tmp"/*.deb "$tmp/x"; then
    ver=$(basename "$tmp"/x/boot/vmlinuz-*)
    ver=${ver#vmlinuz-}
    rm -rf "$dir.new"
    mkdir -p "$dir.new/boot"
    cp "$tmp/x/boot/vmlinuz-$ver" "$dir.new/boot/"
    for m in drivers/virtio drivers/block/virtio_blk.ko lib/crc16.ko fs/mbcache.ko \
      fs/jbd2 fs/ext4 crypto/crc32c_generic.ko; do
      mkdir -p "$(dirname "$dir.new/lib/modules/$ver/kernel/$m")"
      cp -r "$tmp/x/lib/modules/$ver/kernel/$m" "$dir.new/lib/modules/$ver/kernel/$m"
    done
    rm -rf "$dir" && mv "$dir.new" "$dir"
    echo "== boot check test kernel: $pkg unpacked into $dir"
  fi
  rm -rf "$tmp"
}

build() {
  local preset=${1:-release}
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
}

# Builds the libFuzzer targets with clang (15 or later: the logger needs
# std::source_location) and runs each for $1 seconds from its seeds in
# tests/fuzz/corpus/<target>/. New finds go to a scratch directory, never into
# the repository. A crash fails the run and its input is kept and named.
# Suites that launch the conversion appliance or boot a guest (TCG).
APPLIANCE_TESTS='^(ApplianceLoopTest|ConvertLoopTest|LinuxBootLoopTest|LinuxBootSequenceTest|WindowsBootLoopTest|BootImageLoopTest|GrubApplianceBootTest|AllOrNothingTest|BootCheckLoopTest|ConversionRunTest|ConversionTest)\.'

FUZZ_TARGETS=(frame_fuzz push_data_fuzz request_fuzz task_file_fuzz config_fuzz tool_output_fuzz)
run_fuzz() {
  local secs=$1
  install_missing clang-16 libclang-rt-16-dev
  # A tree configured with another compiler cannot switch in place.
  if [[ -f build/fuzz/CMakeCache.txt ]] &&
    ! grep -q '^CMAKE_CXX_COMPILER:.*=.*clang++-16$' build/fuzz/CMakeCache.txt; then
    rm -rf build/fuzz
  fi
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" >/dev/null
  cmake --build build/fuzz --target "${FUZZ_TARGETS[@]}"
  local scratch failed=0 t log runs found
  scratch=$(mktemp -d /tmp/kestrova-fuzz.XXXXXX)
  for t in "${FUZZ_TARGETS[@]}"; do
    mkdir -p "$scratch/$t/new"
    log=$scratch/$t/log
    if "build/fuzz/tests/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$scratch/$t/" "$scratch/$t/new" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
      runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
      echo "== fuzz $t: ${runs:-?} runs, no crash"
    else
      failed=1
      tail -n 40 "$log"
      found=$(find "$scratch/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
        -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 1)
      echo "== fuzz $t: FAILED; input: ${found:-none written (see $log)}"
    fi
  done
  if ((failed)); then
    echo "== fuzz: failing inputs and logs kept in $scratch; add each input to tests/fuzz/corpus/<target>/ with its fix"
    return 1
  fi
  rm -rf "$scratch"
}

cmd=${1:-}
shift || true
case "$cmd" in
  build)
    install_missing
    build "${1:-release}"
    ;;
  test)
    install_missing
    fetch_boot_check_kernel
    # The conversion appliance's tests need a kernel for supermin; without
    # one they skip and say why.
    appliance_kernel "${KESTROVA_CACHE:-/var/cache/kestrova-dev}" || true
    build release
    echo "== tests (release build)"
    ctest --preset release -j2 --timeout 900
    if [[ "${1:-}" != "--quick" ]]; then
      echo "== fuzz (20 s per target)"
      run_fuzz 20
      build asan
      echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
      # The tests that boot the conversion appliance or a guest under TCG
      # prove what real tools do to real disks, which a sanitizer build of
      # our code does not change: they run in the release pass only.
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --preset asan -j2 --timeout 900 -E "$APPLIANCE_TESTS"
    fi
    ;;
  demo)
    install_missing
    build release
    exec "$ROOT/tools/demo.sh" "$ROOT/build/release"
    ;;
  boot-proof)
    install_missing qemu-system-x86 debootstrap
    build release
    if [[ "${1:-}" == "--matrix" ]]; then
      shift
      # Variant no-virtio runs the real virt-v2v.
      install_missing virt-v2v nbdkit
      exec "$ROOT/tools/boot-proof/matrix.sh" "$ROOT/build/release" "$@"
    fi
    exec "$ROOT/tools/boot-proof/run.sh" "$ROOT/build/release"
    ;;
  machine-proof)
    install_missing qemu-system-x86 debootstrap zstd
    build release
    exec "$ROOT/tools/machine-proof/run.sh" "$ROOT/build/release"
    ;;
  bench)
    if [[ "${1:-}" == "--peer" ]]; then
      shift
      # The peer comparison needs the reference block server and its client.
      install_missing nbdkit libnbd-bin
      build release
      exec "$ROOT/bench/peer.sh" "$ROOT/build/release" "$@"
    fi
    install_missing
    build release
    exec "$ROOT/bench/run.sh" "$ROOT/build/release" "$@"
    ;;
  fuzz)
    install_missing
    run_fuzz "${1:-30}"
    ;;
  format)
    git ls-files '*.cc' '*.h' | xargs clang-format -i
    ;;
  *)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
