#!/usr/bin/env bash
# A one-host cluster on 127.0.0.1 in a folder of its own (its QUARN_SYSROOT),
# brought up the way an administrator installs a host: the programs installed
# as copies, the host's folders, users and files, then quarn-ctl create, the
# configuration service, init-storage, add-host, the host agent, add-s3gw,
# nginx and quarn-s3-admin create-user. Every step waits for its result with
# a bound and names the log to read when it fails. A second start brings the
# same cluster back with its data and credentials.
#
# Usage: scripts/cluster.sh start|stop|status   (as root; ./run.sh calls it)
#
# Settings (environment; ports are kept from the first start):
#   QUARN_SYSROOT       the cluster's folder (default <repository>/build/cluster)
#   QUARN_BUILD_DIR     the build whose programs are installed (default build/release)
#   QUARN_CFG_PORT      configuration service port (2532)
#   QUARN_AGENT_PORT    host agent gossip port (2530); it takes RPC on the next port
#   QUARN_S3GW_PORT     FastCGI port of the S3 gateway (9000)
#   QUARN_HTTP_PORT     S3 endpoint served by nginx (8080)
#   QUARN_HOST_ID       this host's id, hexadecimal (1)
#   QUARN_NS_COUNT, QUARN_OS_COUNT   name and object servers made by create (2, 2)
#   QUARN_STEP_TIMEOUT  seconds a step may take (120)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-start}

die() {
  echo "run: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "the cluster is made and run as root (its agent starts the gateway as the user quarns3)"

sysroot=${QUARN_SYSROOT:-$repo/build/cluster}
case "$sysroot" in
  /*) ;;
  *) sysroot=$PWD/$sysroot ;;
esac
mkdir -p "$sysroot"
sysroot=$(realpath "$sysroot")   # the mount table and the storage URIs want the real path
export QUARN_SYSROOT=$sysroot

lib=$sysroot/var/lib/quarn
cfg_root=$lib/configuration
run_dir=$sysroot/var/run/quarn
log_dir=$sysroot/var/log/quarn
steps=$sysroot/var/log/quarn-run            # output of every tool run.sh ran
secrets=$sysroot/secrets                    # root only: cluster password, S3 credentials
shared_name=quarn                           # the shared storage's cluster name
shared=$sysroot/mnt/$shared_name            # the shared storage (a folder here)
cluster_dir=$shared/cluster1
bin=$sysroot/usr/bin
settings=$sysroot/cluster.settings
step_timeout=${QUARN_STEP_TIMEOUT:-120}

# ---- settings: chosen at the first start, kept afterwards ---------------------------------
load_settings() {
  local want_cfg=${QUARN_CFG_PORT:-} want_agent=${QUARN_AGENT_PORT:-} want_gw=${QUARN_S3GW_PORT:-}
  local want_http=${QUARN_HTTP_PORT:-}
  if [ -f "$settings" ]; then
    # shellcheck disable=SC1090
    . "$settings"
    local pair n w h
    for pair in "QUARN_CFG_PORT:$want_cfg:$cfg_port" "QUARN_AGENT_PORT:$want_agent:$agent_port" \
                "QUARN_S3GW_PORT:$want_gw:$gw_port"; do
      IFS=: read -r n w h <<<"$pair"
      [ -z "$w" ] || [ "$w" = "$h" ] || echo "note: $n=$w ignored: this cluster was made with $h ($settings)"
    done
    # The web server's port is ours alone: it may change from one start to the next.
    [ -z "$want_http" ] || http_port=$want_http
  else
    cfg_port=${want_cfg:-2532}
    agent_port=${want_agent:-2530}
    gw_port=${want_gw:-9000}
    http_port=${want_http:-8080}
    host_id=${QUARN_HOST_ID:-1}
    ns_count=${QUARN_NS_COUNT:-2}
    os_count=${QUARN_OS_COUNT:-2}
  fi
  agent_rpc_port=$((agent_port + 1))
  # The configuration service's name is also the cluster name.
  if [ "$cfg_port" = 2532 ]; then cluster_name=127.0.0.1; else cluster_name=127.0.0.1:$cfg_port; fi
  if [ "$agent_port" = 2530 ]; then agent_host=127.0.0.1; else agent_host=127.0.0.1:$agent_port; fi
  endpoint=http://127.0.0.1:$http_port
}

save_settings() {
  cat >"$settings" <<EOF
cfg_port=$cfg_port
agent_port=$agent_port
gw_port=$gw_port
http_port=$http_port
host_id=$host_id
ns_count=$ns_count
os_count=$os_count
EOF
}

# ---- helpers ----------------------------------------------------------------------------------
step() { echo "== $*"; }
note() { echo "   $*"; }
skipped() { echo "   SKIPPED: $*"; }

# fail STEP LOG [LOG...]: the step failed; the logs to read, with the end of the first.
fail() {
  local name=$1
  shift
  echo "FAILED: step '$name' (what already runs stays up: ./run.sh stop ends it)" >&2
  local l
  for l in "$@"; do echo "  read: $l" >&2; done
  if [ -f "$1" ]; then
    echo "  --- end of $1:" >&2
    case "$1" in
      *.gz) zcat -f "$1" 2>/dev/null | tail -n 15 >&2 || true ;;
      *) tail -n 15 "$1" >&2 ;;
    esac
  fi
  exit 1
}

# until_ok SECONDS command...: poll the command until it succeeds or the time is over.
until_ok() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while :; do
    "$@" && return 0
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The pid in FILE when it names a live process of PROGRAM (a stale file's pid
# may belong to another process by now).
live_pid() {
  local file=$1 prog=$2 pid exe
  [ -f "$file" ] || return 1
  pid=$(tr -dc 0-9 <"$file")
  [ -n "$pid" ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  case "${exe% (deleted)}" in
    */"$prog") echo "$pid" ;;
    *) return 1 ;;
  esac
}
alive() { live_pid "$1" "$2" >/dev/null; }

# tool STEP OUTPUT INPUT command...: a tool run with its output (and error
# output) in OUTPUT and INPUT on its standard input; bounded.
tool() {
  local name=$1 out=$2 in=$3
  shift 3
  local rc=0
  timeout "$step_timeout" "$@" <"$in" >"$out" 2>&1 || rc=$?
  [ $rc -ne 124 ] || echo "(no result within ${step_timeout} s)" >>"$out"
  return $rc
}

ctl() { "$bin/quarn-ctl" "$@"; }
have() { [ -x "$bin/$1" ]; }

cfg_pid=$run_dir/ffffffffffffffff.pid
agent_pid=$run_dir/0000000000000000.pid
nginx_pid=$sysroot/var/run/nginx.pid
nginx_conf=$sysroot/etc/nginx/nginx.conf
pw_file=$secrets/cluster-password
creds_file=$secrets/s3-credentials
s3cmd_cfg=$secrets/s3cmd.cfg

running_any() {
  alive "$cfg_pid" quarncfg-service || alive "$agent_pid" quarn-agent || alive "$nginx_pid" nginx
}

# "id type" of every configured service, from the configuration service.
configured_services() {
  tool get-config "$steps/get-config.out" /dev/null "$bin/quarn-ctl" get-config -S || return 1
  awk '$1 ~ /^[0-9a-f]+$/ && length($1) == 16 && NF >= 2 { print $1, $2 }' "$steps/get-config.out"
}

# The status the agent reports for a service id (agent-status), or nothing.
# (Without -H it asks the agent of the address file, at its own port.)
agent_status_of() {
  timeout 20 "$bin/quarn-ctl" agent-status </dev/null 2>/dev/null | awk -v id="$1" '$2 == id { print $3 }'
}

# ---- start --------------------------------------------------------------------------------------
prepare_host() {
  step "host folder $sysroot"
  id quarn >/dev/null 2>&1 && id quarns3 >/dev/null 2>&1 ||
    die "the users quarn and quarns3 (group quarn) are missing: run scripts/deps.sh run"
  chmod 0755 "$sysroot"
  # The agent runs the gateway as quarns3, and the configuration service runs
  # as quarn: both must reach the folder and every folder on the way.
  local u
  for u in quarns3 quarn; do
    runuser -u "$u" -- test -x "$sysroot" ||
      die "the user $u cannot reach $sysroot (a folder on the way is closed to other users);" \
        "choose a folder every user can reach, e.g. QUARN_SYSROOT=/var/tmp/quarn-cluster ./run.sh"
  done

  mkdir -p "$sysroot/etc/dovranix" "$steps" "$sysroot/proc"
  [ -f "$sysroot/etc/dovranix/host_id" ] || printf '%s\n' "$host_id" >"$sysroot/etc/dovranix/host_id"
  printf 'digest\nsimple\n' >"$sysroot/etc/dovranix/auth.modules"

  # The programs and modules, as copies: a running cluster keeps the ones it has.
  if running_any; then
    note "programs not installed again: the cluster runs (./run.sh stop first)"
  else
    local build=${QUARN_BUILD_DIR:-$repo/build/release}
    [ -f "$build/cmake_install.cmake" ] || die "no build in $build"
    cmake --install "$build" --prefix "$sysroot/usr" >"$steps/install.out" 2>&1 ||
      fail install "$steps/install.out"
    note "programs installed from $build into $bin"
  fi
  have quarn-ctl && have quarncfg-service && have quarn-agent ||
    die "quarn-ctl, quarncfg-service and quarn-agent must be built"
  runuser -u quarns3 -- test -x "$bin" || die "the user quarns3 cannot reach $bin"

  install -d -m 0755 "$lib" "$lib/services" "$lib/services/0000000000000000" \
    "$lib/services/0000000000000000/control"
  install -d -m 0755 -o root -g quarn "$lib/local"
  install -d -m 0775 -o root -g quarn "$run_dir" "$log_dir"
  [ -f "$lib/quarn-agent.cfg" ] || printf 'log_dir = %s\n' "$log_dir" >"$lib/quarn-agent.cfg"

  # Shared storage: its cluster name file, and the line that "mounts" it.
  mkdir -p "$shared/.dovranix.info"
  [ -f "$shared/.dovranix.info/clustername" ] || printf '%s\n' "$shared_name" >"$shared/.dovranix.info/clustername"
  printf 'dovranix://%s %s fuse rw 0 0\n' "$shared_name" "$shared" >"$sysroot/proc/mounts"

  install -d -m 0700 "$secrets"
  if [ ! -s "$pw_file" ]; then
    (umask 077 && head -c 30 /dev/urandom | base64 | tr -d '\n/+=' >"$pw_file" && echo >>"$pw_file")
    note "cluster password made: $pw_file (0600)"
  fi
  chmod 0600 "$pw_file"
}

create_cluster() {
  step "quarn-ctl create -P -n $cluster_name"
  if [ -f "$cfg_root/services.cfg" ]; then
    note "configuration exists at $cfg_root"
  else
    tool create "$steps/create.out" "$pw_file" "$bin/quarn-ctl" create -P -n "$cluster_name" \
      -c "dovranix://$shared_name/cluster1 $ns_count $os_count" || fail create "$steps/create.out"
    note "configuration made at $cfg_root ($ns_count name servers, $os_count object servers)"
  fi
  printf '127.0.0.1:%s\n' "$cfg_port" >"$cfg_root/services/ffffffffffffffff/control/listen_addr"
}

start_cfg_service() {
  step "quarncfg-service -u quarn -D on 127.0.0.1:$cfg_port"
  local log=$log_dir/quarncfg-service.log
  if alive "$cfg_pid" quarncfg-service; then
    note "already running (pid $(live_pid "$cfg_pid" quarncfg-service))"
  else
    port_open "$cfg_port" && die "port $cfg_port is taken by another program: set QUARN_CFG_PORT at the first start"
    "$bin/quarncfg-service" -u quarn -D -r "$cfg_root" -l "$log" </dev/null >"$steps/quarncfg-service.out" 2>&1 ||
      fail quarncfg-service "$log" "$steps/quarncfg-service.out"
  fi
  until_ok "$step_timeout" eval 'alive "$cfg_pid" quarncfg-service && port_open "$cfg_port"' ||
    fail quarncfg-service "$log" "$steps/quarncfg-service.out"
  note "listening (pid $(live_pid "$cfg_pid" quarncfg-service), log $log)"
}

init_storage() {
  step "quarn-ctl init-storage -P -s $shared"
  if [ -d "$cluster_dir" ]; then
    note "shared storage laid out at $cluster_dir"
  else
    tool init-storage "$steps/init-storage.out" "$pw_file" "$bin/quarn-ctl" init-storage -P -n "$cluster_name" -s "$shared" ||
      fail init-storage "$steps/init-storage.out"
    note "laid out $cluster_dir"
  fi
}

add_host() {
  step "quarn-ctl add-host -P -r $cluster_dir -H $agent_host"
  if [ -f "$lib/name" ] && [ -f "$lib/.id" ] && [ -f "$lib/auth_digest.key" ]; then
    note "this host is in the cluster already"
  else
    tool add-host "$steps/add-host.out" "$pw_file" "$bin/quarn-ctl" add-host -P -r "$cluster_dir" -H "$agent_host" ||
      fail add-host "$steps/add-host.out"
    note "host $host_id added"
  fi
}

start_agent() {
  step "quarn-agent (FCGI_WEB_SERVER_ADDRS=127.0.0.1), RPC on 127.0.0.1:$agent_rpc_port"
  local log=$log_dir/quarn-agent.log.gz
  if alive "$agent_pid" quarn-agent; then
    note "already running (pid $(live_pid "$agent_pid" quarn-agent))"
  else
    port_open "$agent_rpc_port" && die "port $agent_rpc_port is taken by another program: set QUARN_AGENT_PORT at the first start"
    # An address file left by an agent that was killed would pass for this one's.
    rm -f "$run_dir/.listen_addr"
    FCGI_WEB_SERVER_ADDRS=127.0.0.1 "$bin/quarn-agent" </dev/null >"$steps/quarn-agent.out" 2>&1 ||
      fail quarn-agent "$log" "$steps/quarn-agent.out"
  fi
  until_ok "$step_timeout" eval 'alive "$agent_pid" quarn-agent &&
      [ "$(cat "$run_dir/.listen_addr" 2>/dev/null)" = "127.0.0.1:$agent_rpc_port" ]' ||
    fail quarn-agent "$log" "$steps/quarn-agent.out"
  note "listening (pid $(live_pid "$agent_pid" quarn-agent), log $log, read with zcat)"
}

add_s3gw() {
  step "quarn-ctl add-s3gw -a 127.0.0.1:$gw_port"
  if ! have quarns3; then
    skipped "quarns3 is not built yet: no S3 gateway is configured"
    return 0
  fi
  tool get-config "$steps/get-config.out" /dev/null "$bin/quarn-ctl" get-config -S ||
    fail get-config "$steps/get-config.out"
  if grep -E '^[0-9a-f]{16} +S3GW ' "$steps/get-config.out" | grep -q "127.0.0.1:$gw_port"; then
    note "the gateway is configured already"
  else
    tool add-s3gw "$steps/add-s3gw.out" /dev/null "$bin/quarn-ctl" add-s3gw -a "127.0.0.1:$gw_port" ||
      fail add-s3gw "$steps/add-s3gw.out"
    note "gateway service added"
  fi
}

# Every configured service of this host must come up: ACTIVE in the agent's
# status, its process running (and, for the gateway, its FastCGI port open).
service_up() {
  local id=$1 type=$2
  [ "$(agent_status_of "$id")" = ACTIVE ] && alive "$run_dir/$id.pid" "$3" || return 1
  [ "$type" != S3GW ] || port_open "$gw_port"
}

wait_services() {
  step "services of this host (quarn-ctl agent-status)"
  configured_services >"$steps/services.list" && [ -s "$steps/services.list" ] ||
    fail get-config "$steps/get-config.out"
  local id type prog log
  while read -r id type; do
    case "$type" in
      NS) prog=quarnns log=$log_dir/NS-$id.log.gz ;;
      OS) prog=quarnos log=$log_dir/OS-$id.log.gz ;;
      S3GW) prog=quarns3 log=$log_dir/S3GW-$id.log.gz ;;
      *) continue ;;
    esac
    if ! have "$prog"; then
      skipped "$type $id: $prog is not built yet"
      continue
    fi
    until_ok "$step_timeout" service_up "$id" "$type" "$prog" ||
      fail "$type $id up" "$log" "$log_dir/quarn-agent.log.gz"
    note "$type $id up"
  done <"$steps/services.list"
  storage_up=0
  if have quarnns && have quarnos; then storage_up=1; fi
}

write_nginx_conf() {
  local user=www-data
  id www-data >/dev/null 2>&1 || user=nobody
  mkdir -p "$sysroot/etc/nginx" "$sysroot/var/log/nginx" "$sysroot/var/lib/nginx" "$sysroot/var/run"
  cat >"$nginx_conf" <<EOF
# The S3 endpoint of this cluster: every request goes to the gateway quarns3
# over FastCGI (written by scripts/cluster.sh at each start).
user $user;
worker_processes 2;
error_log $sysroot/var/log/nginx/error.log notice;
pid $nginx_pid;
events { worker_connections 1024; }
http {
  access_log $sysroot/var/log/nginx/access.log;
  client_body_temp_path $sysroot/var/lib/nginx/body;
  fastcgi_temp_path $sysroot/var/lib/nginx/fastcgi;
  proxy_temp_path $sysroot/var/lib/nginx/proxy;
  uwsgi_temp_path $sysroot/var/lib/nginx/uwsgi;
  scgi_temp_path $sysroot/var/lib/nginx/scgi;
  client_max_body_size 0;
  large_client_header_buffers 8 64k;
  upstream quarns3 {
    server 127.0.0.1:$gw_port;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$http_port;
    server_name 127.0.0.1;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_pass quarns3;
      fastcgi_keep_conn on;
      fastcgi_request_buffering off;
      fastcgi_buffering off;
      fastcgi_buffer_size 256k;
      fastcgi_buffers 8 256k;
      fastcgi_busy_buffers_size 512k;
      client_body_buffer_size 1m;
      fastcgi_read_timeout 330s;
      fastcgi_send_timeout 330s;
    }
  }
}
EOF
}

start_nginx() {
  step "nginx on 127.0.0.1:$http_port (configuration $nginx_conf)"
  local nginx=${QUARN_NGINX:-/usr/sbin/nginx} err=$sysroot/var/log/nginx/error.log
  [ -x "$nginx" ] || die "nginx is missing: run scripts/deps.sh run"
  if alive "$nginx_pid" nginx; then
    note "already running (pid $(live_pid "$nginx_pid" nginx))"
    return 0
  fi
  port_open "$http_port" && die "port $http_port is taken by another program: set QUARN_HTTP_PORT"
  write_nginx_conf
  "$nginx" -t -p "$sysroot/var/lib/nginx/" -e "$err" -c "$nginx_conf" >"$steps/nginx.out" 2>&1 ||
    fail nginx "$steps/nginx.out"
  "$nginx" -p "$sysroot/var/lib/nginx/" -e "$err" -c "$nginx_conf" </dev/null >>"$steps/nginx.out" 2>&1 ||
    fail nginx "$err" "$steps/nginx.out"
  until_ok "$step_timeout" eval 'alive "$nginx_pid" nginx && port_open "$http_port"' || fail nginx "$err"
  note "serving (pid $(live_pid "$nginx_pid" nginx))"
}

create_user() {
  step "quarn-s3-admin -c create-user"
  if [ -s "$creds_file" ]; then
    note "S3 user exists: $creds_file"
    return 0
  fi
  if ! have quarn-s3-admin; then
    skipped "quarn-s3-admin is not built yet: no S3 user"
    return 0
  fi
  if [ "$storage_up" != 1 ]; then
    skipped "no name and object servers run: quarn-s3-admin would wait for them"
    return 0
  fi
  local out=$secrets/create-user.out email=admin@quarn.local
  (umask 077 && tool create-user "$out" /dev/null "$bin/quarn-s3-admin" -c create-user -e "$email" \
    -l "$log_dir/quarn-s3-admin.log") || fail create-user "$out" "$log_dir/quarn-s3-admin.log"
  # It exits with 0 when the command failed: its output tells.
  local user key secret
  user=$(sed -n 's/^Created user: email=.*,user id=\([0-9a-f]*\)$/\1/p' "$out")
  key=$(sed -n 's/^Key pair\[0\]: access key id=\([^,]*\), secret access key=\(.*\)$/\1/p' "$out")
  secret=$(sed -n 's/^Key pair\[0\]: access key id=\([^,]*\), secret access key=\(.*\)$/\2/p' "$out")
  [ -n "$user" ] && [ -n "$key" ] && [ -n "$secret" ] || fail create-user "$out" "$log_dir/quarn-s3-admin.log"
  (
    umask 077
    printf 'endpoint=%s\nemail=%s\nuser_id=%s\naccess_key=%s\nsecret_key=%s\n' \
      "$endpoint" "$email" "$user" "$key" "$secret" >"$creds_file"
  )
  rm -f "$out"
  note "user $email ($user) made; credentials in $creds_file (0600)"
}

write_s3cmd_cfg() {
  # shellcheck disable=SC1090
  . "$creds_file"
  (
    umask 077
    cat >"$s3cmd_cfg" <<EOF
[default]
access_key = $access_key
secret_key = $secret_key
host_base = 127.0.0.1:$http_port
host_bucket = 127.0.0.1:$http_port
use_https = False
signature_v2 = True
EOF
  )
}

print_summary() {
  echo
  echo "Quarn cluster in $sysroot"
  echo "  S3 endpoint:     $endpoint"
  echo "  logs:            $log_dir (zcat the .gz files), tools' output in $steps"
  echo "  cluster password $pw_file (0600)"
  echo "  stop:            ./run.sh stop        (then ./run.sh starts it again with its data)"
  if [ ! -s "$creds_file" ]; then
    echo "  no S3 user yet (see the skipped steps above)"
    return 0
  fi
  # The endpoint follows this start's web server port.
  write_s3cmd_cfg
  # shellcheck disable=SC1090
  . "$creds_file"
  cat <<EOF
  access key:      $access_key
  secret key:      $secret_key
  (both kept in $creds_file, 0600)

s3cmd (Signature V2, path style):
  s3cmd -c $s3cmd_cfg mb s3://bucket1
  s3cmd -c $s3cmd_cfg put /etc/hostname s3://bucket1/hello
  s3cmd -c $s3cmd_cfg ls s3://bucket1

boto3 (Signature V2, path style):
  python3 -c "import boto3; from botocore.config import Config; s3 = boto3.client('s3', endpoint_url='$endpoint', aws_access_key_id='$access_key', aws_secret_access_key='$secret_key', region_name='us-east-1', config=Config(signature_version='s3', s3={'addressing_style': 'path'})); print([b['Name'] for b in s3.list_buckets()['Buckets']])"
EOF
}

start() {
  load_settings
  prepare_host
  [ -f "$settings" ] || save_settings
  create_cluster
  start_cfg_service
  init_storage
  add_host
  start_agent
  add_s3gw
  storage_up=0
  wait_services
  start_nginx
  create_user
  print_summary
}

# ---- stop ---------------------------------------------------------------------------------------
# stop_one NAME PIDFILE PROGRAM SIGNAL: signal the process and wait until it is gone.
stop_one() {
  local name=$1 file=$2 prog=$3 sig=$4 pid
  if ! pid=$(live_pid "$file" "$prog"); then
    echo "== $name: not running"
    return 0
  fi
  echo "== $name: stopping (pid $pid)"
  kill "-$sig" "$pid" 2>/dev/null || true
  if ! until_ok "$step_timeout" eval '! kill -0 "$pid" 2>/dev/null'; then
    echo "FAILED: $name (pid $pid) did not end within ${step_timeout} s" >&2
    return 1
  fi
}

stop() {
  load_settings
  local rc=0
  stop_one nginx "$nginx_pid" nginx QUIT || rc=1
  # The agent stops the services it started before it ends.
  stop_one quarn-agent "$agent_pid" quarn-agent TERM || rc=1
  # Nothing the agent started may outlive it.
  local f p
  for f in "$run_dir"/*.pid; do
    [ -e "$f" ] || continue
    for prog in quarnns quarnos quarns3; do
      if p=$(live_pid "$f" "$prog"); then
        echo "FAILED: $prog $(basename "$f" .pid) (pid $p) still runs after its agent ended" >&2
        rc=1
      fi
    done
  done
  stop_one quarncfg-service "$cfg_pid" quarncfg-service TERM || rc=1
  return $rc
}

status() {
  load_settings
  local n f p
  for n in "quarncfg-service:$cfg_pid" "quarn-agent:$agent_pid" "nginx:$nginx_pid"; do
    f=${n#*:}
    if p=$(live_pid "$f" "${n%%:*}"); then echo "${n%%:*}: running (pid $p)"; else echo "${n%%:*}: stopped"; fi
  done
  if alive "$agent_pid" quarn-agent; then
    ctl agent-status </dev/null 2>/dev/null || true
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) die "usage: scripts/cluster.sh start|stop|status" ;;
esac
