#!/usr/bin/env bash
# Multipart uploads through nginx and the gateway of a one-host cluster
# (scripts/cluster.sh with this build's programs): a 1 GiB object uploaded
# in 16 MiB parts, 8 in flight, then read whole and in 16 MiB ranges (8 in
# flight), each next to one PUT and one GET of the same 1 GiB object as a
# single request in the same run. Figures and ratios are printed; nothing
# is asserted.
#
# Settings: QUARN_BUILD_DIR (default build/bench), QUARN_BENCH_DIR (scratch
# folder, default /var/tmp), QUARN_BENCH_MPU_MIB (object size, default 1024).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$repo/build/bench}

if [ "$(id -u)" -ne 0 ]; then
  echo "S3 multipart benchmark skipped: the cluster runs as root"
  exit 0
fi
command -v python3 >/dev/null || { echo "S3 multipart benchmark skipped: python3 is missing"; exit 0; }

dir=$(mktemp -d "${QUARN_BENCH_DIR:-/var/tmp}/quarn-s3-mpu-bench.XXXXXX")
chmod 0755 "$dir"
# Free ports, one run of them: the agent's two (gossip, then RPC on the
# next), the gateways (the cluster's count, on consecutive ports), the web
# server and the configuration service.
gw_count=${QUARN_S3GW_COUNT:-$(($(nproc) / 2))}
[ "$gw_count" -ge 1 ] || gw_count=1
[ "$gw_count" -le 8 ] || gw_count=8
base=$(python3 "$repo/bench/free_port_run.py" $((gw_count + 4)))
ports=($((base + gw_count + 3)) "$base" $((base + 2)) $((base + gw_count + 2)))
cluster_env=(QUARN_SYSROOT="$dir/cluster" QUARN_BUILD_DIR="$build" QUARN_CFG_PORT="${ports[0]}"
  QUARN_AGENT_PORT="${ports[1]}" QUARN_S3GW_PORT="${ports[2]}" QUARN_HTTP_PORT="${ports[3]}"
  QUARN_S3GW_COUNT="$gw_count")

cleanup() {
  env "${cluster_env[@]}" "$repo/scripts/cluster.sh" stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

if ! env "${cluster_env[@]}" "$repo/scripts/cluster.sh" start >"$dir/start.log" 2>&1; then
  echo "S3 multipart benchmark skipped: the cluster did not start:"
  tail -n 8 "$dir/start.log"
  exit 0
fi
creds=$dir/cluster/secrets/s3-credentials
if [ ! -s "$creds" ]; then
  echo "S3 multipart benchmark skipped: no S3 user in this build"
  exit 0
fi

rc=0
python3 "$repo/bench/s3_mpu_bench.py" "$creds" "$dir" "${QUARN_BENCH_MPU_MIB:-1024}" || rc=$?
if [ $rc -eq 77 ]; then
  echo "S3 multipart benchmark skipped: the gateway does not serve these operations yet"
  exit 0
fi
exit $rc
