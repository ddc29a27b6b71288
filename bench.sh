#!/usr/bin/env bash
# Release build of the benchmarks; runs each one. Every figure is printed
# next to a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh bench
scripts/build.sh bench
export QUARN_BENCH_DIR=${QUARN_BENCH_DIR:-$(mktemp -d /var/tmp/quarn-bench.XXXXXX)}
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
# Benchmarks that drive whole programs (a cluster, nginx, S3 clients).
for s in bench/bench_*.sh; do
  echo "== $(basename "$s" .sh)"
  QUARN_BUILD_DIR=$PWD/build/bench "$s"
done
