#!/usr/bin/env bash
# Build everything with ASan+UBSan and run every test.
# Usage: ./test.sh [ctest arguments], e.g. ./test.sh -R Paths
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc)
log=build/asan/ctest.log
set +e
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
# One plain closing line for whoever reads the output.
total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
if [ -n "$total" ]; then
  echo "$((total - failed)) passed, $failed failed"
else
  echo "0 passed, 1 failed"
  rc=1
fi
exit "$rc"
