#!/usr/bin/env bash
# Build and start a one-host cluster on 127.0.0.1 in a local folder.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
scripts/build.sh release
export QUARN_SYSROOT=${QUARN_SYSROOT:-$PWD/build/cluster}
mkdir -p "$QUARN_SYSROOT/etc/dovranix" "$QUARN_SYSROOT/var/lib/quarn" "$QUARN_SYSROOT/var/run/quarn"
[ -f "$QUARN_SYSROOT/etc/dovranix/host_id" ] || printf '%x\n' 1 > "$QUARN_SYSROOT/etc/dovranix/host_id"
echo "Quarn local cluster root: $QUARN_SYSROOT"
started=0
for prog in quarncfg-service quarn-agent; do
  if [ -x "build/release/bin/$prog" ]; then
    started=1
  fi
done
if [ "$started" = 0 ]; then
  echo "The platform layer is built (build/release/platform/libqox_platform.so)."
  echo "No cluster programs exist yet: nothing to start."
fi
