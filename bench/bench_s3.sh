#!/usr/bin/env bash
# S3 GET and PUT through nginx and the gateway of a one-host cluster
# (scripts/cluster.sh with this build's programs), with presigned Signature
# V2 URLs: 4 KiB objects at 1, 16 and 64 connections, 64 MiB objects at 1
# and 4 streams. Each figure is printed next to nginx serving (GET) or
# storing (PUT, WebDAV) the same bytes as static files in the same run, and
# 64 MiB PUT also next to the folder's sequential write bandwidth. Figures
# and ratios are printed; nothing is asserted.
#
# Settings: QUARN_BUILD_DIR (default build/bench), QUARN_BENCH_DIR (scratch
# folder, default /var/tmp), QUARN_BENCH_SECONDS (per figure, default 5).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$repo/build/bench}
secs=${QUARN_BENCH_SECONDS:-5}
nginx=${QUARN_NGINX:-/usr/sbin/nginx}

if [ "$(id -u)" -ne 0 ]; then
  echo "S3 benchmark skipped: the cluster runs as root"
  exit 0
fi
for t in wrk curl python3 "$nginx"; do
  command -v "$t" >/dev/null || { echo "S3 benchmark skipped: $t is missing (scripts/deps.sh bench)"; exit 0; }
done

dir=$(mktemp -d "${QUARN_BENCH_DIR:-/var/tmp}/quarn-s3-bench.XXXXXX")
chmod 0755 "$dir"
ports=($(python3 -c 'import socket
for _ in range(5):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'))
cluster_env=(QUARN_SYSROOT="$dir/cluster" QUARN_BUILD_DIR="$build" QUARN_CFG_PORT="${ports[0]}"
  QUARN_AGENT_PORT="${ports[1]}" QUARN_S3GW_PORT="${ports[2]}" QUARN_HTTP_PORT="${ports[3]}")
static_port=${ports[4]}
static_pid=$dir/static/nginx.pid

cleanup() {
  env "${cluster_env[@]}" "$repo/scripts/cluster.sh" stop >/dev/null 2>&1 || true
  [ -f "$static_pid" ] && kill -QUIT "$(cat "$static_pid")" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

if ! env "${cluster_env[@]}" "$repo/scripts/cluster.sh" start >"$dir/start.log" 2>&1; then
  echo "S3 benchmark skipped: the cluster did not start:"
  tail -n 8 "$dir/start.log"
  exit 0
fi
creds=$dir/cluster/secrets/s3-credentials
if [ ! -s "$creds" ]; then
  echo "S3 benchmark skipped: no S3 user, the S3 road is not complete in this build:"
  grep 'SKIPPED' "$dir/start.log" || true
  exit 0
fi

# nginx for the baselines: the same worker count as the cluster's, static
# files under / and WebDAV PUT under /dav/.
mkdir -p "$dir/static/root" "$dir/static/root/dav" "$dir/static/tmp"
chmod -R 0777 "$dir/static/root/dav" "$dir/static/tmp"
cat >"$dir/static/nginx.conf" <<EOF
worker_processes 2;
error_log $dir/static/error.log;
pid $static_pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/static/tmp/body;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$static_port;
    root $dir/static/root;
    location /dav/ { dav_methods PUT; create_full_put_path on; client_body_buffer_size 1m; }
  }
}
EOF
"$nginx" -p "$dir/static/" -e "$dir/static/error.log" -c "$dir/static/nginx.conf"

rc=0
python3 "$repo/bench/s3_bench_prep.py" "$creds" "$dir/static/root" 4 >"$dir/urls.sh" 2>"$dir/prep.err" || rc=$?
if [ $rc -eq 77 ]; then
  echo "S3 benchmark skipped: $(cat "$dir/prep.err")"
  exit 0
elif [ $rc -ne 0 ]; then
  echo "S3 benchmark failed to prepare its objects:"
  tail -n 5 "$dir/prep.err"
  exit 1
fi
# shellcheck disable=SC1091
. "$dir/urls.sh"
static=http://127.0.0.1:$static_port

head -c 4096 /dev/urandom >"$dir/body-4k"
head -c $((64 << 20)) /dev/urandom >"$dir/body-64m"
cat >"$dir/put.lua" <<EOF
wrk.method = "PUT"
local f = io.open("$dir/body-4k", "rb")
wrk.body = f:read("*a")
f:close()
EOF

# wrk_figure URL CONNECTIONS [LUA]: "requests/s MB/s" of a wrk run.
wrk_figure() {
  local url=$1 conns=$2 threads=$2
  [ "$threads" -le 4 ] || threads=4
  local args=(-t "$threads" -c "$conns" -d "${secs}s")
  [ -z "${3:-}" ] || args+=(-s "$3")
  wrk "${args[@]}" "$url" | awk '
    /Requests\/sec:/ { rps = $2 }
    /Transfer\/sec:/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+$/, "", v)
                       m = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1 / 1024 : 1 / 1048576
                       mbs = v * m }
    END { printf "%.0f %.1f\n", rps, mbs }'
}

# put_streams URL_PREFIX_VAR|static STREAMS: MB/s of STREAMS parallel 64 MiB uploads, repeated for the time.
put_streams() {
  local kind=$1 n=$2 start end total=0 i
  start=$(date +%s.%N)
  end=$(awk -v s="$start" -v d="$secs" 'BEGIN { printf "%d", s + d }')
  local rounds=0
  while :; do
    for ((i = 0; i < n; i++)); do
      if [ "$kind" = s3 ]; then
        local var=PUT_64M_$i
        curl -s -f -o /dev/null -T "$dir/body-64m" "${!var}" &
      else
        curl -s -f -o /dev/null -T "$dir/body-64m" "$static/dav/put-64m-$i" &
      fi
    done
    wait
    rounds=$((rounds + 1))
    [ "$(date +%s)" -lt "$end" ] || break
  done
  awk -v s="$start" -v e="$(date +%s.%N)" -v b=$((rounds * n * 64)) 'BEGIN { printf "%.1f\n", b / (e - s) }'
}

line() {   # WHAT FIGURE UNIT BASE BASE_NAME TARGET
  awk -v w="$1" -v f="$2" -v u="$3" -v b="$4" -v bn="$5" -v t="$6" 'BEGIN {
    r = b > 0 ? f / b : 0
    printf "%-30s %10s %-5s | %-22s %10s | ratio %5.2f%s\n", w, f, u, bn, b, r, (t == "" ? "" : "  (target " t ")") }'
}

echo "S3 through nginx and quarns3 (presigned Signature V2), ${secs} s per figure"
for c in 1 16 64; do
  read -r s3_rps _ < <(wrk_figure "$GET_4K" "$c")
  read -r st_rps _ < <(wrk_figure "$static/get-4k" "$c")
  target=""
  [ "$c" != 64 ] || target=">= 0.20"
  line "GET 4 KiB, $c conns" "$s3_rps" "req/s" "$st_rps" "nginx static" "$target"
done
for c in 1 16 64; do
  read -r s3_rps _ < <(wrk_figure "$PUT_4K" "$c" "$dir/put.lua")
  read -r st_rps _ < <(wrk_figure "$static/dav/put-4k" "$c" "$dir/put.lua")
  line "PUT 4 KiB, $c conns" "$s3_rps" "req/s" "$st_rps" "nginx WebDAV PUT" ""
done
for s in 1 4; do
  read -r _ s3_mbs < <(wrk_figure "$GET_64M" "$s")
  read -r _ st_mbs < <(wrk_figure "$static/get-64m" "$s")
  line "GET 64 MiB, $s streams" "$s3_mbs" "MB/s" "$st_mbs" "nginx static" ">= 0.80"
done
seq_mbs=$(dd if=/dev/zero of="$dir/seq" bs=1M count=512 conv=fdatasync 2>&1 |
  awk '/copied/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.]+$/ && $(i+1) ~ /s,$/) t = $i } END { printf "%.1f\n", 512 / t }')
rm -f "$dir/seq"
for s in 1 4; do
  s3_mbs=$(put_streams s3 "$s")
  st_mbs=$(put_streams static "$s")
  line "PUT 64 MiB, $s streams" "$s3_mbs" "MB/s" "$st_mbs" "nginx WebDAV PUT" ""
  line "PUT 64 MiB, $s streams" "$s3_mbs" "MB/s" "$seq_mbs" "sequential write" ">= 0.70"
done
