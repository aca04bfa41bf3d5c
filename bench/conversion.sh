#!/usr/bin/env bash
# The conversion's own time: migrates the boot proof's Debian 12 guest as a
# partition-root Linux task and converts it with the boot check off (no
# virtio step: the guest has its drivers), RUNS times, and prints each run's
# phases as the daemon logged them: the whole conversion (code 10 to 301),
# the appliance's launch and the commit of the overlays. Needs root, like
# the boot proof whose migration it reuses; never part of the test run.
#
# Usage: bench/conversion.sh <build directory>   (RUNS, default 3)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: conversion.sh <build directory>}
for i in $(seq "${RUNS:-3}"); do
  BOOT_PROOF_CONVERT_ONLY=1 "$here/../tools/boot-proof/run.sh" "$build" |
    sed -n "s/^conversion phases: /run $i: /p"
done
