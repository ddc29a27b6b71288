#!/usr/bin/env bash
# S3 GET and PUT through nginx and the gateways of a one-host cluster
# (scripts/cluster.sh with this build's programs, its daemons at the log
# level it installs), with presigned Signature V2 URLs: 4 KiB objects cycled
# over 1000 distinct keys at 1, 16 and 64 connections, 64 MiB objects at 1
# and 4 streams; then 4 KiB GET at 64 connections through a front of 1, 2,
# 4 ... of the host's gateways. Nothing is asserted.
#
# Every figure is measured in several rounds, each next to its baselines
# measured right after it: nginx serving (GET) or storing (PUT, WebDAV) the
# same bytes as static files at worker_processes auto, the folder's raw
# 4 KiB write+fdatasync rate, its sequential write bandwidth with fsync. A
# line gives the medians of the figure and the baseline and the median of
# the rounds' ratios (the ratio holds on a loaded machine, the figures
# less). Failed requests are not throughput: wrk's answers with a status
# of 400 and above (wrk's count; the front sends no 3xx to these requests)
# and its socket errors, and every curl whose exit code is not 0, are
# counted apart and printed. Each S3 figure also gives the CPU seconds per
# 1000 requests of each daemon, from /proc (gateways, name servers, object
# servers, nginx workers; for 4 KiB also the static baseline's nginx
# workers), which holds on a busy machine too. MiB are 2^20 bytes.
#
# Settings: QUARN_BUILD_DIR (default build/bench), QUARN_BENCH_DIR (scratch
# folder, default /var/tmp), QUARN_BENCH_SECONDS (per run, default 5),
# QUARN_BENCH_ROUNDS (default 3), QUARN_S3GW_COUNT (the cluster's gateways;
# scripts/cluster.sh's default by the cores), QUARN_BENCH_S3_ONLY (an
# extended regular expression: only the figures whose title matches it,
# e.g. "GET 4 KiB, 64|PUT 64 MiB"; the scaling figures' titles begin with
# "GET 4 KiB, 64 conns, through").
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$repo/build/bench}
secs=${QUARN_BENCH_SECONDS:-5}
only=${QUARN_BENCH_S3_ONLY:-}
rounds=${QUARN_BENCH_ROUNDS:-3}
nginx=${QUARN_NGINX:-/usr/sbin/nginx}
keys=1000
cores=$(nproc)
gw_count=${QUARN_S3GW_COUNT:-$((cores / 2))}
[ "$gw_count" -ge 1 ] || gw_count=1
[ "$gw_count" -le 8 ] || gw_count=8

if [ "$(id -u)" -ne 0 ]; then
  echo "S3 benchmark skipped: the cluster runs as root"
  exit 0
fi
for t in wrk curl dd python3 "$nginx"; do
  command -v "$t" >/dev/null || { echo "S3 benchmark skipped: $t is missing (scripts/deps.sh bench)"; exit 0; }
done

dir=$(mktemp -d "${QUARN_BENCH_DIR:-/var/tmp}/quarn-s3-bench.XXXXXX")
chmod 0755 "$dir"
# Free ports, one run of them: the agent's two, gw_count for the gateways,
# the web server, the static and the scaling front, the configuration service.
base=$(python3 "$repo/bench/free_port_run.py" $((gw_count + 6)))
ports=($((base + gw_count + 5)) "$base" $((base + gw_count + 2)) $((base + gw_count + 3)) $((base + gw_count + 4)) $((base + 2)))
cluster_env=(QUARN_SYSROOT="$dir/cluster" QUARN_BUILD_DIR="$build" QUARN_CFG_PORT="${ports[0]}"
  QUARN_AGENT_PORT="${ports[1]}" QUARN_HTTP_PORT="${ports[2]}" QUARN_S3GW_PORT="${ports[5]}"
  QUARN_S3GW_COUNT="$gw_count")
static_port=${ports[3]}
front_port=${ports[4]}
static_pid=$dir/static/nginx.pid
front_pid=$dir/front/nginx.pid

cleanup() {
  local f
  for f in "$static_pid" "$front_pid"; do
    [ -f "$f" ] && kill -QUIT "$(cat "$f")" 2>/dev/null || true
  done
  env "${cluster_env[@]}" "$repo/scripts/cluster.sh" stop >/dev/null 2>&1 || true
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
run_dir=$dir/cluster/var/run/quarn
cluster_nginx_pid=$dir/cluster/var/run/nginx.pid
log_level=$(sed -nE 's/^log_level *= *([0-9]+).*/\1/p' "$dir/cluster/var/lib/quarn/quarn-agent.cfg")

# nginx for the baselines, one worker per core and a listening socket per
# worker like the cluster's: static files under / and WebDAV PUT under /dav/.
mkdir -p "$dir/static/root/dav" "$dir/static/tmp"
chmod -R 0777 "$dir/static/root/dav" "$dir/static/tmp"
cat >"$dir/static/nginx.conf" <<EOF
worker_processes auto;
error_log $dir/static/error.log;
pid $static_pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/static/tmp/body;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$static_port reuseport;
    root $dir/static/root;
    location /dav/ { dav_methods PUT; create_full_put_path on; client_body_buffer_size 1m; }
  }
}
EOF
"$nginx" -p "$dir/static/" -e "$dir/static/error.log" -c "$dir/static/nginx.conf"

rc=0
python3 "$repo/bench/s3_bench_prep.py" "$creds" "$dir/static/root" "$dir" 4 "$keys" >"$dir/urls.sh" 2>"$dir/prep.err" || rc=$?
if [ $rc -eq 77 ]; then
  echo "S3 benchmark skipped: $(cat "$dir/prep.err")"
  exit 0
elif [ $rc -ne 0 ]; then
  echo "S3 benchmark failed to prepare its objects:"
  tail -n 5 "$dir/prep.err"
  exit 1
fi
chmod 0777 "$dir/static/root/dav"   # nginx's workers write there
# shellcheck disable=SC1091
. "$dir/urls.sh"
s3=http://127.0.0.1:${ports[2]}
static=http://127.0.0.1:$static_port
head -c 4096 /dev/urandom >"$dir/body-4k"
head -c $((64 << 20)) /dev/urandom >"$dir/body-64m"

# wrk's script: requests cycle over the paths of a file (each thread from
# its own place), PUT with the 4 KiB body; at the end one line
# "RESULT requests bytes duration_us status_errors socket_errors".
cat >"$dir/cycle.lua" <<'EOF'
local paths, method, body = {}, "GET", nil
local threads, counter = {}, 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end
function init(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = line end
  method = args[2] or "GET"
  if method == "PUT" then
    local f = io.open(args[3], "rb")
    body = f:read("*a")
    f:close()
  end
  pos = (id * 7919) % #paths
end
function request()
  pos = pos % #paths + 1
  return wrk.format(method, paths[pos], nil, body)
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.bytes, summary.duration,
                         e.status, e.connect + e.read + e.write + e.timeout))
end
EOF

# ---- CPU time of the daemons, from /proc ----------------------------------------------------
# "name pid" of every daemon of the S3 road: gateways, name and object
# servers (pid files of the agent's services), the workers of the nginx in
# front (the cluster's, or the scaling front's).
front_nginx=$cluster_nginx_pid
daemons() {
  local f id
  for f in "$run_dir"/*.pid; do
    id=$(basename "$f" .pid)
    case "$id" in
      08*) echo "ns $(cat "$f")" ;;
      10*) echo "os $(cat "$f")" ;;
      80*) echo "gw $(cat "$f")" ;;
    esac
  done
  local p
  for p in $(pgrep -P "$(cat "$front_nginx")"); do echo "nginx $p"; done
  for p in $(pgrep -P "$(cat "$static_pid")"); do echo "static $p"; done
}
# "name ticks" summed per kind of daemon (user + system time).
cpu_ticks() {
  local name pid
  daemons | while read -r name pid; do
    awk -v n="$name" '{ sub(/^.*\) /, ""); print n, $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || true
  done | awk '{ t[$1] += $2 } END { for (n in t) print n, t[n] }' | sort
}
ticks_per_s=$(getconf CLK_TCK)
cpu_start() { cpu_ticks >"$dir/cpu.before"; }
# cpu_add REQUESTS s3|static: adds the CPU since cpu_start of the S3
# daemons, or of the baseline's nginx, to the figure's totals.
cpu_add() {
  cpu_ticks >"$dir/cpu.after"
  join "$dir/cpu.before" "$dir/cpu.after" |
    awk -v r="$1" -v k="$2" '($1 == "static") == (k == "static") { print $1, $3 - $2, r }' >>"$dir/cpu.acc"
}
# The CPU seconds per 1000 requests of each kind of daemon over the figure's rounds.
cpu_line() {
  awk -v hz="$ticks_per_s" '{ t[$1] += $2; r[$1] += $3 }
    END { s = "   CPU s/1000 req:"; n = split("gw ns os nginx static", k, " ")
          for (i = 1; i <= n; i++) if (r[k[i]] > 0) s = s sprintf(" %s %.3f", k[i], t[k[i]] / hz / r[k[i]] * 1000)
          print s }' "$dir/cpu.acc"
  : >"$dir/cpu.acc"
}

# ---- one run of each kind -----------------------------------------------------------------------
fails_s3=0 fails_base=0
# wrk_run BASE PATHFILE CONNS METHOD: "ops/s MiB/s ok_requests failed" of one run.
wrk_run() {
  local base=$1 paths=$2 conns=$3 method=$4 threads=$3
  [ "$threads" -le 4 ] || threads=4
  wrk -t "$threads" -c "$conns" -d "${secs}s" -s "$dir/cycle.lua" "$base" -- "$paths" "$method" "$dir/body-4k" |
    awk '/^RESULT/ { ok = $2 - $5; d = $4 / 1e6
                     printf "%.0f %.1f %d %d\n", ok / d, $3 / 1048576 / d, ok, $5 + $6 }'
}
# wrk_one BASE URL_PATH CONNS: the same for one URL (64 MiB GET).
wrk_one() {
  printf '%s\n' "$2" >"$dir/one.path"
  wrk_run "$1" "$dir/one.path" "$3" GET
}
# put1 URL LABEL: one 64 MiB upload; a failure leaves its curl exit code and HTTP
# status in $dir/failed.
put1() {
  local code rc=0
  code=$(curl -s -f -o /dev/null -w '%{http_code}' -T "$dir/body-64m" "$1") || rc=$?
  [ $rc -eq 0 ] || echo "$2: curl exit $rc, HTTP $code" >>"$dir/failed"
  return $rc
}
# put_streams s3|static STREAMS: "MiB/s ok failed" of STREAMS parallel 64 MiB
# uploads, repeated for the run's time; a curl that fails is counted apart.
# Timed on the monotonic clock (the machine's uptime, 10 ms steps): a step
# of the wall clock neither cuts a run short nor skews its rate.
uptime_s() { local up _; read -r up _ </proc/uptime; echo "$up"; }
put_streams() {
  local kind=$1 n=$2 start end ok=0 bad=0 i p pids
  start=$(uptime_s)
  end=$(awk -v s="$start" -v d="$secs" 'BEGIN { printf "%.2f", s + d }')
  while :; do
    pids=()
    for ((i = 0; i < n; i++)); do
      if [ "$kind" = s3 ]; then
        local var=PUT_64M_$i
        put1 "${!var}" S3 &
      else
        put1 "$static/dav/put-64m-$i" baseline &
      fi
      pids+=($!)
    done
    # Each upload by its pid: its own exit status, never another's.
    for p in "${pids[@]}"; do
      if wait "$p"; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
    done
    awk -v now="$(uptime_s)" -v end="$end" 'BEGIN { exit !(now < end) }' || break
  done
  awk -v s="$start" -v e="$(uptime_s)" -v ok="$ok" -v bad="$bad" \
    'BEGIN { printf "%.1f %d %d\n", ok * 64 / (e - s), ok, bad }'
}
# Raw rates of the scratch folder's disk: 4 KiB write+fdatasync per second
# (O_DSYNC writes), and sequential write MiB/s of 256 MiB with fdatasync.
dd_seconds() { awk '/copied/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^s,?$/) t = $i } END { print t }'; }
raw_fdatasync() {
  local t
  t=$(dd if=/dev/zero of="$dir/raw" bs=4k count=300 oflag=dsync 2>&1 | dd_seconds)
  rm -f "$dir/raw"
  awk -v t="$t" 'BEGIN { printf "%.0f\n", 300 / t }'
}
raw_seq() {
  local t
  t=$(dd if=/dev/zero of="$dir/raw" bs=1M count=256 conv=fdatasync 2>&1 | dd_seconds)
  rm -f "$dir/raw"
  awk -v t="$t" 'BEGIN { printf "%.1f\n", 256 / t }'
}

# ---- medians of rounds ------------------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# report WHAT UNIT BASE_NAME TARGET: from $dir/pairs ("figure baseline" a
# round) the medians and the median ratio.
report() {
  local f b r
  f=$(awk '{ print $1 }' "$dir/pairs" | median)
  b=$(awk '{ print $2 }' "$dir/pairs" | median)
  r=$(awk '{ print ($2 > 0 ? $1 / $2 : 0) }' "$dir/pairs" | median)
  awk -v w="$1" -v f="$f" -v u="$2" -v b="$b" -v bn="$3" -v r="$r" -v t="$4" -v n="$(wc -l <"$dir/pairs")" 'BEGIN {
    printf "%-34s %9.1f %-6s | %-26s %9.1f | ratio %5.2f (median of %d)%s\n", w, f, u, bn, b, r, n, (t == "" ? "" : "  target " t) }'
  : >"$dir/pairs"
}
failures_line() {
  if [ "$fails_s3" -ne 0 ] || [ "$fails_base" -ne 0 ]; then
    echo "   FAILED requests (not counted): S3 $fails_s3, baseline $fails_base"
    [ ! -s "$dir/failed" ] || sort "$dir/failed" | uniq -c | sed 's/^ */     /'
  fi
  : >"$dir/failed"
  fails_s3=0 fails_base=0
}
: >"$dir/pairs"
: >"$dir/cpu.acc"

# Whether the figure titled $1 is measured in this run.
wanted() { [ -z "$only" ] || echo "$1" | grep -Eq -- "$only"; }

# figure_4k WHAT METHOD CONNS BASE_KIND TARGET: S3 against nginx (static
# or WebDAV), or against the raw fdatasync rate (BASE_KIND fdatasync).
figure_4k() {
  local what=$1 method=$2 conns=$3 kind=$4 target=$5 r ops mbs ok bad b bad2
  wanted "$what" || return 0
  local lower
  lower=$(echo "$method" | tr 'A-Z' 'a-z')
  for ((r = 0; r < rounds; r++)); do
    cpu_start
    read -r ops mbs ok bad < <(wrk_run "$s3" "$dir/$lower-4k.s3" "$conns" "$method")
    cpu_add "$ok" s3
    fails_s3=$((fails_s3 + bad))
    if [ "$kind" = fdatasync ]; then
      b=$(raw_fdatasync)
    else
      cpu_start
      read -r b _ bok bad2 < <(wrk_run "$static" "$dir/$lower-4k.static" "$conns" "$method")
      cpu_add "$bok" static
      fails_base=$((fails_base + bad2))
    fi
    echo "$ops $b" >>"$dir/pairs"
  done
  local bn="nginx static"
  [ "$method" = GET ] || bn="nginx WebDAV PUT"
  [ "$kind" != fdatasync ] || bn="raw 4 KiB write+fdatasync"
  report "$what" "ops/s" "$bn" "$target"
  cpu_line
  failures_line
}

echo "S3 through nginx and quarns3 (presigned Signature V2): $gw_count gateways on $cores cores, daemons at log level" \
  "$log_level; $keys keys, ${secs} s a run, $rounds rounds; MiB = 2^20 bytes"
figure_4k "GET 4 KiB, 1 conn" GET 1 static ""
figure_4k "GET 4 KiB, 16 conns" GET 16 static ""
figure_4k "GET 4 KiB, 64 conns" GET 64 static ">= 0.25"
figure_4k "PUT 4 KiB, 1 conn" PUT 1 static ""
figure_4k "PUT 4 KiB, 64 conns" PUT 64 static ""
figure_4k "PUT 4 KiB, 64 conns (durable)" PUT 64 fdatasync ">= 2"

for s in 1 4; do
  wanted "GET 64 MiB, $s stream$([ "$s" = 1 ] || echo s)" || continue
  for ((r = 0; r < rounds; r++)); do
    cpu_start
    read -r _ s3_mbs ok bad < <(wrk_one "$s3" "/${GET_64M#http://*/}" "$s")
    cpu_add "$ok" s3
    fails_s3=$((fails_s3 + bad))
    read -r _ st_mbs _ bad < <(wrk_one "$static" "/get-64m" "$s")
    fails_base=$((fails_base + bad))
    echo "$s3_mbs $st_mbs" >>"$dir/pairs"
  done
  report "GET 64 MiB, $s stream$([ "$s" = 1 ] || echo s)" "MiB/s" "nginx static" ">= 0.8"
  cpu_line
  failures_line
done
for s in 1 4; do
  wanted "PUT 64 MiB, $s stream$([ "$s" = 1 ] || echo s)" || continue
  : >"$dir/pairs.dav"
  for ((r = 0; r < rounds; r++)); do
    cpu_start
    read -r s3_mbs ok bad < <(put_streams s3 "$s")
    cpu_add "$ok" s3
    fails_s3=$((fails_s3 + bad))
    seq=$(raw_seq)
    read -r st_mbs _ bad < <(put_streams static "$s")
    fails_base=$((fails_base + bad))
    echo "$s3_mbs $seq" >>"$dir/pairs"
    echo "$s3_mbs $st_mbs" >>"$dir/pairs.dav"
  done
  target=""
  [ "$s" != 1 ] || target=">= 0.7"
  report "PUT 64 MiB, $s stream$([ "$s" = 1 ] || echo s)" "MiB/s" "sequential write+fdatasync" "$target"
  mv "$dir/pairs.dav" "$dir/pairs"
  report "PUT 64 MiB, $s stream$([ "$s" = 1 ] || echo s)" "MiB/s" "nginx WebDAV PUT" ""
  cpu_line
  failures_line
done

# ---- the front over 1, 2, 4 ... of the gateways ----------------------------------------------
# The cluster's nginx configuration with its first upstream cut to the
# first K gateways, on a port and files of its own.
front_conf() {
  local k=$1
  mkdir -p "$dir/front"
  awk -v k="$k" -v port="$front_port" -v d="$dir/front" '
    /^pid / { print "pid " d "/nginx.pid;"; next }
    /^error_log / { print "error_log " d "/error.log;"; next }
    /^ *access_log / { print "  access_log off;"; next }
    /upstream quarns3_0 \{/ { up = 1 }
    up && /^ *server / { if (++n > k) next }
    up && /^ *\}/ { up = 0 }
    /^ *listen / && !done { sub(/:[0-9]+/, ":" port); done = 1 }
    { print }' "$dir/cluster/etc/nginx/nginx.conf" >"$dir/front/nginx.conf"
}
gws=1
wanted "GET 4 KiB, 64 conns, through a front of K of this host's $gw_count gateways" || gws=0
[ "$gws" = 0 ] || echo "GET 4 KiB, 64 conns, through a front of K of this host's $gw_count gateways"
while [ "$gws" -gt 0 ]; do
  front_conf "$gws"
  "$nginx" -p "$dir/front/" -e "$dir/front/error.log" -c "$dir/front/nginx.conf"
  front_nginx=$front_pid
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$front_port") 2>/dev/null && break; sleep 0.1; done
  for ((r = 0; r < rounds; r++)); do
    cpu_start
    read -r ops _ ok bad < <(wrk_run "http://127.0.0.1:$front_port" "$dir/get-4k.s3" 64 GET)
    cpu_add "$ok" s3
    fails_s3=$((fails_s3 + bad))
    cpu_start
    read -r b _ bok bad < <(wrk_run "$static" "$dir/get-4k.static" 64 GET)
    cpu_add "$bok" static
    fails_base=$((fails_base + bad))
    echo "$ops $b" >>"$dir/pairs"
  done
  echo "$gws $(awk '{ print $1 }' "$dir/pairs" | median)" >>"$dir/scaling"
  report "GET 4 KiB, 64 conns, $gws gateway$([ "$gws" = 1 ] || echo s)" "ops/s" "nginx static" ""
  cpu_line
  failures_line
  kill -QUIT "$(cat "$front_pid")"
  for _ in $(seq 100); do [ -f "$front_pid" ] || break; sleep 0.1; done
  [ "$gws" -lt "$gw_count" ] || break
  gws=$((gws * 2))
  [ "$gws" -le "$gw_count" ] || gws=$gw_count
done
[ ! -s "$dir/scaling" ] || awk 'NR == 1 { one = $2 } { printf "   %d gateways: %.2fx the rate of one\n", $1, (one > 0 ? $2 / one : 0) }' "$dir/scaling"
