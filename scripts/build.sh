#!/usr/bin/env bash
# Configure and build one flavour: scripts/build.sh asan|release [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-asan}; shift || true
case "$flavour" in
  asan)    dir=build/asan;    opts=(-DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON) ;;
  release) dir=build/release; opts=(-DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_TEST_HOOKS=OFF) ;;
  bench)   dir=build/bench;   opts=(-DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
[ "${CI:-}" = "true" ] && opts+=(-DQUARN_WERROR=ON)
# ccache, when present, lets several checkouts of the tree share object files.
if command -v ccache >/dev/null 2>&1; then
  opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
ninja -C "$dir" "$@"
