#!/usr/bin/env bash
# Release build of the benchmarks; runs each one. Every figure is printed
# next to a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh bench
scripts/build.sh bench
if [ -z "${QUARN_BENCH_DIR:-}" ]; then
  # The S3 benchmarks' clusters live inside it, and their gateways run as
  # quarns3: the folder must be open to other users (mktemp makes it 0700).
  QUARN_BENCH_DIR=$(mktemp -d /var/tmp/quarn-bench.XXXXXX)
  chmod 0755 "$QUARN_BENCH_DIR"
fi
export QUARN_BENCH_DIR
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
