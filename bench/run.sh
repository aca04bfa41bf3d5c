#!/usr/bin/env bash
# The ingest benchmark and the data-path micro-benchmarks, against the daemon
# of a build directory:  bench/run.sh <build dir> [ingest options]
# (see bench/ingest_bench.cc for the options, e.g. --gib 4 --senders 1,2,8).
set -euo pipefail
BUILD=$(cd "${1:?usage: bench/run.sh <build directory> [options]}" && pwd)
shift
BENCH=$BUILD/bin/kestrova-ingest-bench
if [[ ! -x "$BENCH" ]]; then
  echo "$BENCH is missing: the build found no Google Benchmark (libbenchmark-dev)" >&2
  exit 1
fi
echo "== micro-benchmarks (one core, 1 MiB blocks of real files)"
"$BENCH" --micro --benchmark_min_time=0.2
echo
echo "== ingest benchmark"
"$BENCH" "$@"
