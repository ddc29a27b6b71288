#!/usr/bin/env bash
# A cluster host in a folder of its own (its QUARN_SYSROOT), brought up the
# way an administrator installs a host: the programs installed as copies, the
# host's folders, users and files, then quarn-ctl create, the configuration
# service, init-storage, add-host, the host agent, add-s3gw, nginx and
# quarn-s3-admin create-user. Every step waits for its result with a bound
# and names the log to read when it fails. A second start brings the same
# host back with its data and credentials. Alone (./run.sh) it is a one-host
# cluster on 127.0.0.1.
#
# Several hosts on one machine: each host is a folder and a loopback address
# of its own (QUARN_HOST_IP); the first one makes the cluster, the others
# join it (QUARN_JOIN names the first one's folder): they share its storage
# folder, which every host "mounts" at the same place, and know its cluster
# password; create, the configuration service and init-storage run on the
# first one only. nginx runs on one host (QUARN_WEB=1) with a server block
# for every gateway of the cluster; "web" rewrites its configuration after
# gateways were added elsewhere and reloads it.
#
# A service the agent disabled (max_fails hard failures in a row) is named
# by status and start, with its logs; a start restarts the agent, which
# starts it again.
#
# Usage: scripts/cluster.sh start|stop|status|web   (as root; ./run.sh calls it)
#
# A start ends with status 0 when every service is up, 1 when a step
# failed, and 3 when everything is started but name or object servers
# wait for space to open their storage on a full disk (each named with its
# folder and the bytes free and needed): they open by themselves once
# space is freed, and nginx serves through them from then on.
#
# Settings (environment; ports are kept from the first start):
#   QUARN_SYSROOT       the cluster's folder (default <repository>/build/cluster)
#   QUARN_BUILD_DIR     the build whose programs are installed (default build/release)
#   QUARN_CFG_PORT      configuration service port (2532)
#   QUARN_AGENT_PORT    host agent gossip port (2530); it takes RPC on the next port
#   QUARN_S3GW_PORT     FastCGI port of the S3 gateway (9000)
#   QUARN_HTTP_PORT     S3 endpoint served by nginx (8080)
#   QUARN_HOST_IP       this host's address (127.0.0.1): its agent, gateway, web
#                       server and, on the first host, the configuration service
#   QUARN_HOST_ID       this host's id, hexadecimal (the last number of its address)
#   QUARN_JOIN          the folder of the host that made the cluster: this host joins it
#   QUARN_S3GW          1: gateways on this host (1); 0: none
#   QUARN_S3GW_COUNT    gateways on this host, on QUARN_S3GW_PORT and the next ports
#                       (default: half the host's cores, 1 to 8); one gateway runs
#                       one loop thread, so the S3 front scales with their number.
#                       Gateways added once stay configured.
#   QUARN_WEB           1: nginx on this host with a server block for every host of the
#                       cluster with gateways, the first on QUARN_HTTP_PORT and each next
#                       one on the next port, balancing over that host's gateways with
#                       kept-alive connections (1); 0: none
#   QUARN_WEB_ADDR      the address of the web server that talks to this host's
#                       gateway, the only one its FastCGI port serves (this host's)
#   QUARN_NS_COUNT, QUARN_OS_COUNT   name and object servers made by create (2, 2)
#   QUARN_STEP_TIMEOUT  seconds a step may take (120)
#   QUARN_LOG_LEVEL     log level of the agent and its services, written into the agent's
#                       configuration and kept there (2, notices; 7 traces); the agent
#                       reads it when it starts
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-start}

die() {
  echo "run: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "the cluster is made and run as root (its agent starts the gateway as the user quarns3)"

# The default folder: build/cluster in the clone when the users the cluster
# runs programs as (quarn, quarns3) reach the clone; a clone under a folder
# closed to them (/root, a mktemp -d folder) gets a folder of its own under
# /var/lib/quarn-run, named after the clone's path, so that stop, status and
# a later start find the same cluster again.
default_sysroot() {
  local u
  for u in quarns3 quarn; do
    id "$u" >/dev/null 2>&1 || continue   # prepare_host says the users are missing
    if ! runuser -u "$u" -- test -x "$repo" 2>/dev/null; then
      echo "/var/lib/quarn-run/$(basename "$repo")-$(printf '%s' "$repo" | sha256sum | cut -c1-8)"
      return 0
    fi
  done
  echo "$repo/build/cluster"
}
default_root=$(default_sysroot)
if [ -z "${QUARN_SYSROOT:-}" ] && [ "$default_root" != "$repo/build/cluster" ]; then
  install -d -m 0755 /var/lib/quarn-run
fi
sysroot_given=${QUARN_SYSROOT:+1}
sysroot=${QUARN_SYSROOT:-$default_root}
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
bin=$sysroot/usr/bin
settings=$sysroot/cluster.settings
step_timeout=${QUARN_STEP_TIMEOUT:-120}
default_log_level=2                         # notices; 7 and 8 are traces
log_level=$default_log_level

# ---- settings: chosen at the first start, kept afterwards ---------------------------------
load_settings() {
  local want_cfg=${QUARN_CFG_PORT:-} want_agent=${QUARN_AGENT_PORT:-} want_gw=${QUARN_S3GW_PORT:-}
  local want_http=${QUARN_HTTP_PORT:-} want_ip=${QUARN_HOST_IP:-} want_join=${QUARN_JOIN:-}
  if [ -f "$settings" ]; then
    # Settings files of older starts lack the later keys.
    host_ip=127.0.0.1 join="" s3gw=1 web=1 web_addr="" shared=""
    # shellcheck disable=SC1090
    . "$settings"
    local pair n w h
    for pair in "QUARN_CFG_PORT|$want_cfg|$cfg_port" "QUARN_AGENT_PORT|$want_agent|$agent_port" \
                "QUARN_S3GW_PORT|$want_gw|$gw_port" "QUARN_HOST_IP|$want_ip|$host_ip"; do
      IFS='|' read -r n w h <<<"$pair"
      [ -z "$w" ] || [ "$w" = "$h" ] || echo "note: $n=$w ignored: this host was made with $h ($settings)"
    done
    # The web server's port is ours alone: it may change from one start to the next.
    [ -z "$want_http" ] || http_port=$want_http
  else
    cfg_port=${want_cfg:-2532}
    agent_port=${want_agent:-2530}
    gw_port=${want_gw:-9000}
    http_port=${want_http:-8080}
    host_ip=${want_ip:-127.0.0.1}
    join=""
    if [ -n "$want_join" ]; then
      join=$(realpath -e "$want_join" 2>/dev/null) || die "QUARN_JOIN=$want_join: no such folder"
      [ -f "$join/cluster.settings" ] || die "QUARN_JOIN=$want_join: no cluster host was made there"
      [ "$join" != "$sysroot" ] || die "QUARN_JOIN names this host's own folder"
    fi
    # A host id is not zero and differs on every host: by default the last
    # number of the host's address.
    local last=${host_ip##*.}
    case "$last" in
      '' | *[!0-9]* | 0) last=1 ;;
    esac
    host_id=${QUARN_HOST_ID:-$(printf '%x' "$last")}
    s3gw=${QUARN_S3GW:-1}
    web=${QUARN_WEB:-1}
    web_addr=${QUARN_WEB_ADDR:-}
    ns_count=${QUARN_NS_COUNT:-2}
    os_count=${QUARN_OS_COUNT:-2}
    shared=""
  fi
  [ -n "$web_addr" ] || web_addr=$host_ip
  if [ -z "$shared" ]; then
    # Every host mounts the shared storage at the same place: the first
    # host's folder holds it.
    if [ -n "$join" ]; then
      shared=$(shared="" && . "$join/cluster.settings" && echo "$shared")
      [ -n "$shared" ] || shared=$join/mnt/$shared_name
    else
      shared=$sysroot/mnt/$shared_name
    fi
  fi
  cluster_dir=$shared/cluster1
  agent_rpc_port=$((agent_port + 1))
  gw_count=${QUARN_S3GW_COUNT:-}
  local cores
  cores=$(nproc 2>/dev/null || echo 1)
  if [ -z "$gw_count" ]; then
    gw_count=$((cores / 2))
    [ "$gw_count" -ge 1 ] || gw_count=1
    [ "$gw_count" -le 8 ] || gw_count=8
    gw_count_why="$cores cores; QUARN_S3GW_COUNT sets the number"
  else
    case "$gw_count" in
      *[!0-9]* | 0) die "QUARN_S3GW_COUNT=$gw_count: a number of gateways from 1 on" ;;
    esac
    gw_count_why="QUARN_S3GW_COUNT"
  fi
  if [ -n "$join" ]; then
    # The configuration service's name (also the cluster name) is the first host's.
    cluster_name=$(cat "$join/var/lib/quarn/name" 2>/dev/null) || die "$join holds no cluster member yet"
  elif [ "$cfg_port" = 2532 ]; then
    cluster_name=$host_ip
  else
    cluster_name=$host_ip:$cfg_port
  fi
  if [ "$agent_port" = 2530 ]; then agent_host=$host_ip; else agent_host=$host_ip:$agent_port; fi
  endpoint=http://$host_ip:$http_port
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
host_ip=$host_ip
join=$join
s3gw=$s3gw
web=$web
web_addr=$web_addr
shared=$shared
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
  echo "FAILED: step '$name'${waited:+ after ${waited} s} (what already runs stays up: ./run.sh stop ends it)" >&2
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

# mono_now: whole seconds of the monotonic clock (the machine's uptime) in
# $mono. Every wait is bounded on it: a step of the wall clock (which
# bash's SECONDS follows) neither ends a wait early nor stretches it.
mono_now() {
  read -r mono _ </proc/uptime
  mono=${mono%.*}
}

# until_ok SECONDS command...: poll the command until it succeeds or the
# time is over (then the seconds waited are in $waited, which fail names).
waited=""
until_ok() {
  local limit=$1 mono start
  shift
  mono_now
  start=$mono
  waited=""
  while :; do
    "$@" && return 0
    mono_now
    if [ $((mono - start)) -ge "$limit" ]; then
      waited=$((mono - start))
      return 1
    fi
    sleep 0.2
  done
}

# port_open PORT [ADDRESS]: something listens there (this host's address by default).
port_open() { (exec 3<>"/dev/tcp/${2:-$host_ip}/$1") 2>/dev/null; }

# The pid in FILE when it names a live process of PROGRAM (a stale file's pid
# may belong to another process by now).
live_pid() {
  local file=$1 prog=$2 pid
  [ -f "$file" ] || return 1
  pid=$(tr -dc 0-9 <"$file")
  [ -n "$pid" ] || return 1
  runs_as "$pid" "$prog" || return 1
  echo "$pid"
}

# runs_as PID PROGRAM: PID is a live process of PROGRAM (a zombie has no
# program any more).
runs_as() {
  local exe
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  case "${exe% (deleted)}" in
    */"$2") return 0 ;;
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
endpoints_file=$sysroot/s3-endpoints          # "URL gateway-address gateway-id", one a line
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

# ---- start --------------------------------------------------------------------------------------
prepare_host() {
  step "host folder $sysroot"
  if [ -z "$sysroot_given" ] && [ "$sysroot" != "$(realpath -m "$repo/build/cluster")" ]; then
    note "the clone's folder $repo is closed to other users (the gateway runs as quarns3): the cluster lives here"
  fi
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
  # The gateways (quarns3) and the configuration service (quarn) keep their
  # pid files in the run folder; sticky, so none renames or removes what
  # another user made there.
  install -d -m 1775 -o root -g quarn "$run_dir"
  install -d -m 0775 -o root -g quarn "$log_dir"
  # The free-space ledger of the name and object servers (the agent runs
  # them as root): a folder only root writes. Anything else found in its
  # place is removed, never followed.
  local space=$run_dir/space
  if [ -L "$space" ] || [ ! -d "$space" ] || [ "$(stat -c %u:%g:%a "$space")" != "0:0:755" ]; then
    rm -rf -- "$space"
    mkdir -m 0755 -- "$space" || die "cannot make $space"
  fi
  [ -f "$lib/quarn-agent.cfg" ] || printf 'log_dir = %s\n' "$log_dir" >"$lib/quarn-agent.cfg"
  set_log_level

  # Shared storage: its cluster name file, and the line that "mounts" it
  # (the first host's folder on every host).
  if [ -z "$join" ]; then
    mkdir -p "$shared/.dovranix.info"
    [ -f "$shared/.dovranix.info/clustername" ] || printf '%s\n' "$shared_name" >"$shared/.dovranix.info/clustername"
  fi
  [ -f "$shared/.dovranix.info/clustername" ] || die "no shared storage at $shared (the folder of $join)"
  printf 'dovranix://%s %s fuse rw 0 0\n' "$shared_name" "$shared" >"$sysroot/proc/mounts"

  install -d -m 0700 "$secrets"
  if [ -n "$join" ] && [ ! -s "$pw_file" ]; then
    # A joining host's administrator knows the cluster's password.
    install -m 0600 "$join/secrets/cluster-password" "$pw_file" ||
      die "no cluster password in $join/secrets"
    note "cluster password of $join copied: $pw_file (0600)"
  elif [ ! -s "$pw_file" ]; then
    (umask 077 && head -c 30 /dev/urandom | base64 | tr -d '\n/+=' >"$pw_file" && echo >>"$pw_file")
    note "cluster password made: $pw_file (0600)"
  fi
  chmod 0600 "$pw_file"
}

# The agent and the services it starts log at the level of the agent's
# configuration ("log_level"). Installed below trace level: traces (7, 8)
# cost every daemon a good share of its time and fill the rotated files in
# minutes. QUARN_LOG_LEVEL sets the level (kept in the configuration for the
# next starts); a configuration without one gets the notice level.
set_log_level() {
  local f=$lib/quarn-agent.cfg want=${QUARN_LOG_LEVEL:-}
  case "$want" in
    '' | [0-9]) ;;
    *) die "QUARN_LOG_LEVEL=$want: a level from 0 to 9" ;;
  esac
  if [ -n "$want" ] && grep -qE '^[[:space:]]*log_level[[:space:]]*=' "$f"; then
    sed -i -E "s/^[[:space:]]*log_level[[:space:]]*=.*/log_level = $want/" "$f"
  elif ! grep -qE '^[[:space:]]*log_level[[:space:]]*=' "$f"; then
    printf 'log_level = %s\n' "${want:-$default_log_level}" >>"$f"
  fi
  log_level=$(sed -nE 's/^[[:space:]]*log_level[[:space:]]*=[[:space:]]*([0-9]+).*/\1/p' "$f" | tail -n 1)
  [ -n "$log_level" ] || log_level=$default_log_level
}

create_cluster() {
  if [ -n "$join" ]; then
    step "joins the cluster $cluster_name made in $join"
    [ -d "$cluster_dir" ] || die "the shared storage $shared is not laid out yet: start $join first"
    note "no create, configuration service or init-storage on this host"
    return 0
  fi
  step "quarn-ctl create -P -n $cluster_name"
  if [ -f "$cfg_root/services.cfg" ]; then
    note "configuration exists at $cfg_root"
  else
    tool create "$steps/create.out" "$pw_file" "$bin/quarn-ctl" create -P -n "$cluster_name" \
      -c "dovranix://$shared_name/cluster1 $ns_count $os_count" || fail create "$steps/create.out"
    note "configuration made at $cfg_root ($ns_count name servers, $os_count object servers)"
  fi
  printf '%s:%s\n' "$host_ip" "$cfg_port" >"$cfg_root/services/ffffffffffffffff/control/listen_addr"
}

start_cfg_service() {
  [ -z "$join" ] || return 0
  step "quarncfg-service -u quarn -D on $host_ip:$cfg_port"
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
  [ -z "$join" ] || return 0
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
  step "quarn-agent -d $log_level (FCGI_WEB_SERVER_ADDRS=$web_addr), RPC on $host_ip:$agent_rpc_port"
  local log=$log_dir/quarn-agent.log.gz
  if alive "$agent_pid" quarn-agent; then
    note "already running (pid $(live_pid "$agent_pid" quarn-agent))"
  else
    port_open "$agent_rpc_port" && die "port $agent_rpc_port is taken by another program: set QUARN_AGENT_PORT at the first start"
    # An address file left by an agent that was killed would pass for this one's.
    rm -f "$run_dir/.listen_addr"
    FCGI_WEB_SERVER_ADDRS=$web_addr "$bin/quarn-agent" -d "$log_level" </dev/null >"$steps/quarn-agent.out" 2>&1 ||
      fail quarn-agent "$log" "$steps/quarn-agent.out"
  fi
  until_ok "$step_timeout" eval 'alive "$agent_pid" quarn-agent &&
      [ "$(cat "$run_dir/.listen_addr" 2>/dev/null)" = "$host_ip:$agent_rpc_port" ]' ||
    fail quarn-agent "$log" "$steps/quarn-agent.out"
  note "listening (pid $(live_pid "$agent_pid" quarn-agent), log $log, read with zcat)"
}

# The gateways of this host: gw_count of them, on gw_port and the next
# ports. One gateway is one loop thread; nginx balances over them.
add_s3gw() {
  if [ "$s3gw" != 1 ]; then
    step "no S3 gateway on this host (QUARN_S3GW=0)"
    return 0
  fi
  local last=$((gw_port + gw_count - 1)) i addr
  if [ "$gw_count" = 1 ]; then
    step "quarn-ctl add-s3gw -a $host_ip:$gw_port"
  else
    step "quarn-ctl add-s3gw: $gw_count gateways on $host_ip:$gw_port-$last ($gw_count_why)"
  fi
  if ! have quarns3; then
    skipped "quarns3 is not built yet: no S3 gateway is configured"
    return 0
  fi
  tool get-config "$steps/get-config.out" /dev/null "$bin/quarn-ctl" get-config -S ||
    fail get-config "$steps/get-config.out"
  for ((i = 0; i < gw_count; i++)); do
    addr=$host_ip:$((gw_port + i))
    if grep -E '^[0-9a-f]{16} +S3GW ' "$steps/get-config.out" | grep -q "address=$addr\$"; then
      note "the gateway $addr is configured already"
      continue
    fi
    if [ "$i" -gt 0 ] && port_open "$((gw_port + i))"; then
      note "port $((gw_port + i)) is taken by another program: no more gateways"
      break
    fi
    tool add-s3gw "$steps/add-s3gw.out" /dev/null "$bin/quarn-ctl" add-s3gw -a "$addr" ||
      fail add-s3gw "$steps/add-s3gw.out"
    note "gateway service $addr added"
  done
}

# The state and host of a service in the agent's table: "STATUS HOST_ID",
# or nothing. (Without -H it asks the agent of the address file.)
agent_status_of() {
  timeout 20 "$bin/quarn-ctl" agent-status </dev/null 2>/dev/null | awk -v id="$1" '$2 == id { print $3, $5 }'
}

# ---- services the agent disabled ----------------------------------------------------------------
# The agent starts a service again after each hard failure (an exit other
# than 0, a signal, a failed start) until max_fails of them in a row, 5 by
# default; after that one it no longer starts the service, which stays
# FAILED ("disabled"), until it is started anew. The agent keeps the count
# in memory only: an agent that starts counts from 0 and starts every
# service of its host. Its log (at the notice level the cluster runs at)
# tells which: "service ID failed (N of M)" after each failure, N >= M for
# the last one, and "service ID disabled due to N hard fails in line" once
# the restart wait after it is over.

# The agent's log since the running agent started ("service started" of
# its main thread): its log file, after the rotated one before it when the
# start lies there.
agent_log_now() {
  local log=$log_dir/quarn-agent.log.gz prev=$log_dir/quarn-agent.log.1.gz
  if [ -f "$prev" ] && ! zcat -f "$log" 2>/dev/null | grep -q '\[main\] [0-9]*: service started$'; then
    zcat -f "$prev" 2>/dev/null || true
  fi
  zcat -f "$log" 2>/dev/null || true
}

# "ID N" of every service the running agent gave up on after N hard
# failures in a row.
given_up() {
  agent_log_now | awk '
    $3 == "[main]" && $5 == "service" && $6 == "started" && NF == 6 { split("", n); next }
    $5 != "service" || length($6) != 16 { next }
    $7 == "disabled" && $8 == "due" && $11 == "hard" { n[$6] = $10; next }
    $7 == "failed" && $9 == "of" && NF == 10 {
      f = $8; m = $10; gsub(/[()]/, "", f); gsub(/[()]/, "", m)
      if (m + 0 > 0 && f + 0 >= m + 0) n[$6] = f; else delete n[$6]
    }
    END { for (id in n) print id, n[id] }'
}

# disabled_services AGENT_STATUS: "ID TYPE N" of every service of this host
# that its agent disabled after N hard failures, from the text agent-status
# printed (the service is FAILED there).
disabled_services() {
  local table=$1 id n type state where
  while read -r id n; do
    read -r type state where < <(awk -v id="$id" '$2 == id { print $1, $3, $5 }' <<<"$table") || continue
    [ "$state" = FAILED ] && [[ $where =~ ^[0-9a-f]+$ ]] && [ $((16#$where)) -eq $((16#$host_id)) ] || continue
    echo "$id $type $n"
  done < <(given_up)
}

# The service's own log (why it ended) and the agent's (its failures).
disabled_logs() { echo "$log_dir/$1-$2.log.gz and $log_dir/quarn-agent.log.gz"; }

# A start brings back what the running agent disabled: it restarts the
# agent (which stops and starts every service of the host; the other
# services carry on with their data). A start that finds the service
# disabled again after that fails at once (wait_services).
bring_back_disabled() {
  agent_restarted=""
  alive "$agent_pid" quarn-agent || return 0
  local table id type n
  table=$(timeout 20 "$bin/quarn-ctl" agent-status </dev/null 2>/dev/null) || return 0
  while read -r id type n; do
    [ -n "$id" ] || continue
    step "$type $id disabled after $n hard failures in a row; see $(disabled_logs "$type" "$id"); restarting the agent, which starts it again"
    agent_restarted=1
  done < <(disabled_services "$table")
  [ -n "$agent_restarted" ] || return 0
  stop_one quarn-agent "$agent_pid" quarn-agent TERM || fail "quarn-agent restart" "$log_dir/quarn-agent.log.gz"
}

# A service is up when the agents list it ACTIVE; one of this host also
# runs here (and the gateway's FastCGI port is open). A name or object
# server of another host counts too: the cluster needs them all. The
# state read is left in svc_state, the host in svc_where.
service_up() {
  local id=$1 type=$2 prog=$3 state where
  svc_state="" svc_where=""
  read -r state where < <(agent_status_of "$id") || return 1
  svc_state=$state svc_where=$where
  [ "$state" = ACTIVE ] || return 1
  if [ $((16#$where)) -eq $((16#$host_id)) ]; then
    alive "$run_dir/$id.pid" "$prog" || return 1
    [ "$type" != S3GW ] || port_open "${4##*:}" "${4%:*}"
  fi
  service_host=$where
}

# ---- servers waiting for space ------------------------------------------------------------------
# A name or object server that cannot open its storage for want of space
# (a full disk at its start) does not end: it waits, not yet listening nor
# registered (INACTIVE), and tries again as space is freed. Its log says
# so once, at level 0, with its pid: "storage in FOLDER cannot be opened
# for want of space (pid P): A bytes available, N needed to open, more
# than W for writes: waiting for space ...", and "opened after
# waiting" when it opens.

# space_wait_of ID TYPE PROGRAM: "FOLDER NEEDED WRITES" when the running
# process of this host's service waits for space; nothing (status 1)
# otherwise.
space_wait_of() {
  local id=$1 type=$2 prog=$3 pid
  case "$type" in NS | OS) ;; *) return 1 ;; esac
  pid=$(live_pid "$run_dir/$id.pid" "$prog") || return 1
  local line
  line=$({ zcat -f "$log_dir/$type-$id.log.1.gz" 2>/dev/null || true; zcat -f "$log_dir/$type-$id.log.gz" 2>/dev/null || true; } |
    awk -v mark="(pid $pid):" '
      /cannot be opened for want of space \(pid [0-9]+\):/ { w = index($0, mark) ? $0 : ""; next }
      /opened after waiting|while waiting for space, terminating/ { w = "" }
      END { if (w != "") print w }' |
    sed -nE 's/.*storage in (.+) cannot be opened for want of space \(pid [0-9]+\): [0-9]+ bytes available, ([0-9]+) needed to open, more than ([0-9]+) for writes.*/\1 \2 \3/p')
  [ -n "$line" ] || return 1
  echo "$line"
}

# space_wait_line TYPE ID "FOLDER NEEDED WRITES": what a start and status
# say of a server waiting for space (the bytes free now).
space_wait_line() {
  local folder needed writes free
  read -r folder needed writes <<<"$3"
  free=$(df -B1 --output=avail "$folder" 2>/dev/null | tail -n 1 | tr -dc 0-9)
  echo "$1 $2 waiting for space in $folder: ${free:-?} bytes free, $needed needed to open, more than $writes for writes"
}

# wait_service ID TYPE PROGRAM ADDRESS: 0 once the service is up; 2 when
# this host's agent disabled it (the hard failures in svc_disabled); 3
# when it waits for space to open its storage (what space_wait_of said in
# svc_space); 1 when the step's time is over (the seconds in $waited).
wait_service() {
  local mono start looked=-2
  mono_now
  start=$mono
  svc_disabled="" svc_space="" waited=""
  while :; do
    service_up "$@" && return 0
    if [ "$svc_state" = FAILED ] && [[ $svc_where =~ ^[0-9a-f]+$ ]] && [ $((16#$svc_where)) -eq $((16#$host_id)) ]; then
      svc_disabled=$(given_up | awk -v id="$1" '$1 == id { print $2 }')
      [ -z "$svc_disabled" ] || return 2
    fi
    mono_now
    # Its log read every 2 s (it may be long).
    if [ $((mono - looked)) -ge 2 ]; then
      looked=$mono
      svc_space=$(space_wait_of "$1" "$2" "$3") && return 3
    fi
    if [ $((mono - start)) -ge "$step_timeout" ]; then
      waited=$((mono - start))
      return 1
    fi
    sleep 0.2
  done
}

wait_services() {
  step "services (quarn-ctl agent-status)"
  configured_services >"$steps/services.list" && [ -s "$steps/services.list" ] ||
    fail get-config "$steps/get-config.out"
  local id type prog log addr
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
    if [ "$type" = S3GW ] && ! grep -qE "^$id +S3GW +svc://0*$host_id/" "$steps/get-config.out"; then
      # Another host's gateway: that host starts it.
      note "$type $id belongs to another host"
      continue
    fi
    service_host=""
    addr=""
    [ "$type" != S3GW ] ||
      addr=$(sed -nE "s/^$id +S3GW +svc:.*[?&]address=([^&[:space:]]+).*\$/\1/p" "$steps/get-config.out")
    local rc=0
    wait_service "$id" "$type" "$prog" "$addr" || rc=$?
    if [ $rc = 3 ]; then
      space_waits+=("$(space_wait_line "$type" "$id" "$svc_space")")
      note "${space_waits[-1]}; it opens by itself once space is freed"
      continue
    fi
    if [ $rc = 2 ]; then
      echo "   $type $id disabled${agent_restarted:+ again} after $svc_disabled hard failures in a row: the agent starts it no more;" \
        "read the logs below, mend the cause, then start again (the agent is restarted to try once more)" >&2
      fail "$type $id up" "$log" "$log_dir/quarn-agent.log.gz"
    fi
    if [ $rc != 0 ]; then
      echo "   $type $id: the agents last listed it ${svc_state:-nowhere}${svc_where:+ on host $svc_where}" >&2
      fail "$type $id up" "$log" "$log_dir/quarn-agent.log.gz"
    fi
    if [ $((16#$service_host)) -eq $((16#$host_id)) ]; then
      note "$type $id up${addr:+ ($addr)}"
    else
      note "$type $id up on host $(printf '%x' $((16#$service_host)))"
    fi
  done <"$steps/services.list"
  storage_up=0
  if have quarnns && have quarnos && [ ${#space_waits[@]} = 0 ]; then storage_up=1; fi
}

# "id address" of every gateway of the cluster, as get-config lists them;
# without any, this host's gateway address (nginx then answers 502).
gateways() {
  tool get-config "$steps/get-config.out" /dev/null "$bin/quarn-ctl" get-config -S || return 1
  local list
  list=$(sed -nE 's/^([0-9a-f]{16}) +S3GW +svc:.*[?&]address=([^&[:space:]]+).*$/\1 \2/p' "$steps/get-config.out")
  if [ -n "$list" ]; then echo "$list"; else echo "- $host_ip:$gw_port"; fi
}

# write_nginx_conf FILE: a server block for each host of the cluster with
# gateways, the first on this host's web port, each next one on the next
# port, each balancing over the gateways of its host (one upstream with
# kept-alive connections; a request goes to the gateway with the fewest in
# flight). No gateway is ever held out (max_fails=0): one that is down
# refuses the connection and nginx passes the request to the next one at
# once, and one that the agent restarted takes requests as soon as it
# listens (nginx's default held a gateway that failed once out for 10 s,
# and all of them after a restart of every gateway: 502 with every gateway
# serving). The endpoints go to $endpoints_file, one line a gateway.
write_nginx_conf() {
  local out=$1 user=www-data
  id www-data >/dev/null 2>&1 || user=nobody
  mkdir -p "$sysroot/etc/nginx" "$sysroot/var/log/nginx" "$sysroot/var/lib/nginx" "$sysroot/var/run"
  # Request lines name presigned URLs: the logs are for this user only.
  chmod 0750 "$sysroot/var/log/nginx"
  gateways >"$steps/gateways.list" || fail get-config "$steps/get-config.out"
  cat >"$out" <<EOF
# The S3 endpoints of this cluster: every request goes to a gateway quarns3
# over FastCGI (written by scripts/cluster.sh at each start).
user $user;
worker_processes auto;
# The access log's signature-hiding expression runs for every request.
pcre_jit on;
error_log $sysroot/var/log/nginx/error.log notice;
pid $nginx_pid;
events { worker_connections 4096; }
http {
  # A query string's signature (presigned URLs) is logged as "-".
  map \$request_uri \$quarn_logged_uri {
    "~*^(?<quarn_uri_head>.*[?&](x-amz-)?signature=)[^&]*(?<quarn_uri_tail>.*)\$" "\${quarn_uri_head}-\${quarn_uri_tail}";
    default \$request_uri;
  }
  log_format quarn '\$remote_addr - \$remote_user [\$time_local] "\$request_method \$quarn_logged_uri \$server_protocol" '
                   '\$status \$body_bytes_sent "\$http_referer" "\$http_user_agent"';
  # Buffered: one write per 64 KiB of lines (or a second), not per request.
  access_log $sysroot/var/log/nginx/access.log quarn buffer=64k flush=1s;
  client_body_temp_path $sysroot/var/lib/nginx/body;
  fastcgi_temp_path $sysroot/var/lib/nginx/fastcgi;
  proxy_temp_path $sysroot/var/lib/nginx/proxy;
  uwsgi_temp_path $sysroot/var/lib/nginx/uwsgi;
  scgi_temp_path $sysroot/var/lib/nginx/scgi;
  client_max_body_size 0;
  # Every header reaches the gateway in one FastCGI record of at most 64 KB
  # (the path twice, the query twice, each header line grown by
  # "HTTP_"): 3 buffers of 8k keep the largest request that nginx takes
  # below that, and larger ones get nginx's 4xx (414, 400, 494), never a
  # 500 from a record nginx cannot write.
  large_client_header_buffers 3 8k;
EOF
  # The hosts in the order their first gateway is listed.
  local hosts i=0 ip id addr port
  hosts=$(awk '{ ip = $2; sub(/:[0-9]+$/, "", ip); if (!(ip in seen)) { seen[ip] = 1; print ip } }' "$steps/gateways.list")
  : >"$endpoints_file.new"
  for ip in $hosts; do
    port=$((http_port + i))
    printf '  upstream quarns3_%d {\n    least_conn;\n' "$i" >>"$out"
    while read -r id addr; do
      [ "${addr%:*}" = "$ip" ] || continue
      echo "    server $addr max_fails=0;" >>"$out"
      echo "http://$host_ip:$port $addr $id" >>"$endpoints_file.new"
    done <"$steps/gateways.list"
    cat >>"$out" <<EOF
    keepalive 64;
  }
  server {
    # Each worker its own listening socket: the kernel spreads connections
    # over the workers (one worker taking every connection of a burst
    # serves several large streams on one core).
    listen $host_ip:$port reuseport;
    server_name $host_ip;
    location / {
      # What the gateway reads (and every header as HTTP_*): nginx builds,
      # and the gateway parses, no other parameter for each request.
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param CONTENT_TYPE \$content_type;
      fastcgi_param CONTENT_LENGTH \$content_length;
      fastcgi_param REQUEST_URI \$request_uri;
      fastcgi_param DOCUMENT_URI \$document_uri;
      fastcgi_param SERVER_NAME \$server_name;
      # The request's host, never a raw Host header that disagrees with it.
      fastcgi_param HTTP_HOST \$host;
      fastcgi_pass quarns3_$i;
      # The gateway serves the web server's address only (FCGI_WEB_SERVER_ADDRS).
      fastcgi_bind $host_ip;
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
EOF
    i=$((i + 1))
  done
  echo "}" >>"$out"
}

all_endpoints_open() {
  local url rest
  while read -r url rest; do
    url=${url##*:}
    port_open "$url" || return 1
  done <"$endpoints_file"
}

# "N gateways behind M endpoints", from the endpoints file.
front_counts() {
  awk '{ g++; if (!($1 in u)) { u[$1] = 1; e++ } }
       END { printf "%d gateway%s behind %d endpoint%s", g, g == 1 ? "" : "s", e, e == 1 ? "" : "s" }' "$endpoints_file"
}

start_nginx() {
  if [ "$web" != 1 ]; then
    step "no web server on this host (QUARN_WEB=0)"
    return 0
  fi
  step "nginx on $host_ip:$http_port (configuration $nginx_conf)"
  local nginx=${QUARN_NGINX:-/usr/sbin/nginx} err=$sysroot/var/log/nginx/error.log pid
  [ -x "$nginx" ] || die "nginx is missing: run scripts/deps.sh run"
  if pid=$(live_pid "$nginx_pid" nginx); then
    # Gateways added since: a new configuration, reloaded.
    write_nginx_conf "$nginx_conf.new"
    if cmp -s "$nginx_conf.new" "$nginx_conf"; then
      rm -f "$nginx_conf.new" "$endpoints_file.new"
      note "already running (pid $pid)"
      return 0
    fi
    "$nginx" -t -p "$sysroot/var/lib/nginx/" -e "$err" -c "$nginx_conf.new" >"$steps/nginx.out" 2>&1 ||
      fail nginx "$steps/nginx.out"
    mv "$nginx_conf.new" "$nginx_conf"
    mv "$endpoints_file.new" "$endpoints_file"
    kill -HUP "$pid"
    until_ok "$step_timeout" all_endpoints_open || fail nginx "$err"
    note "configuration reloaded (pid $pid): $(front_counts)"
    return 0
  fi
  port_open "$http_port" && die "port $http_port is taken by another program: set QUARN_HTTP_PORT"
  write_nginx_conf "$nginx_conf"
  mv "$endpoints_file.new" "$endpoints_file"
  "$nginx" -t -p "$sysroot/var/lib/nginx/" -e "$err" -c "$nginx_conf" >"$steps/nginx.out" 2>&1 ||
    fail nginx "$steps/nginx.out"
  "$nginx" -p "$sysroot/var/lib/nginx/" -e "$err" -c "$nginx_conf" </dev/null >>"$steps/nginx.out" 2>&1 ||
    fail nginx "$err" "$steps/nginx.out"
  until_ok "$step_timeout" eval 'alive "$nginx_pid" nginx && all_endpoints_open' || fail nginx "$err"
  note "serving (pid $(live_pid "$nginx_pid" nginx)): $(front_counts)"
}

create_user() {
  [ -z "$join" ] || return 0
  step "quarn-s3-admin -c create-user"
  if [ -s "$creds_file" ]; then
    note "S3 user exists: $creds_file"
    return 0
  fi
  if ! have quarn-s3-admin; then
    skipped "quarn-s3-admin is not built yet: no S3 user"
    return 0
  fi
  if [ ${#space_waits[@]} != 0 ]; then
    skipped "name or object servers wait for space: quarn-s3-admin would wait for them (start again once they serve)"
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
host_base = $host_ip:$http_port
host_bucket = $host_ip:$http_port
use_https = False
signature_v2 = True
EOF
  )
}

print_summary() {
  echo
  echo "Quarn cluster in $sysroot"
  [ -z "$join" ] || echo "  joined:          the cluster $cluster_name made in $join"
  if [ "$web" = 1 ] && [ -s "$endpoints_file" ]; then
    # One line an endpoint, with the gateways behind it.
    awk '{ if (!($1 in gws)) order[n++] = $1; gws[$1] = gws[$1] (gws[$1] == "" ? "" : ", ") $2; cnt[$1]++ }
         END { for (i = 0; i < n; i++) { u = order[i]
                 printf "  S3 endpoint:     %s  (%s %s)\n", u, cnt[u] == 1 ? "gateway" : cnt[u] " gateways:", gws[u] } }' \
      "$endpoints_file"
  fi
  echo "  logs:            $log_dir (zcat the .gz files), tools' output in $steps"
  echo "  cluster password $pw_file (0600)"
  # A folder of its own is named on the command, or the default one is meant.
  local env=""
  [ "$sysroot" = "$(realpath -m "$default_root")" ] || env="QUARN_SYSROOT=$sysroot "
  echo "  stop:            ${env}./run.sh stop        (then ${env}./run.sh starts it again with its data)"
  # The tools find the cluster's files through QUARN_SYSROOT, as root.
  echo "  tools:           QUARN_SYSROOT=$sysroot $bin/quarn-ctl agent-status"
  echo "                   QUARN_SYSROOT=$sysroot $bin/quarn-s3-admin -c query-users"
  if [ -n "$join" ]; then
    echo "  S3 user:         $join/secrets/s3-credentials"
    return 0
  fi
  if [ ! -s "$creds_file" ]; then
    echo "  no S3 user yet (see the skipped steps above)"
    return 0
  fi
  if [ "$web" != 1 ]; then
    echo "  S3 user:         $creds_file (0600)"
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
  bring_back_disabled
  start_agent
  add_s3gw
  storage_up=0
  space_waits=()
  wait_services
  start_nginx
  create_user
  print_summary
  [ ${#space_waits[@]} = 0 ] || space_summary
}

# The end of a start that left servers waiting for space: each one, and
# exit status 3 (everything else is started).
space_summary() {
  echo
  echo "STARTED, WAITING FOR SPACE: ${#space_waits[@]} name or object server(s) cannot open their storage on a full disk:"
  local l
  for l in "${space_waits[@]}"; do echo "  $l"; done
  echo "Each opens by itself once enough space is freed on its disk: the endpoint serves reads from then on, and"
  echo "writes once more than the bytes named for writes are free. No second start is needed (status shows them)."
  exit 3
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
  # Servers still running were left by an agent that was killed (kill -9
  # ends the agent alone): their pid files name them; each one drains and
  # ends on SIGTERM, SIGKILL ends one that does not.
  local f p prog
  for f in "$run_dir"/*.pid; do
    [ -e "$f" ] || continue
    for prog in quarnns quarnos quarns3; do
      p=$(live_pid "$f" "$prog") || continue
      echo "== $prog $(basename "$f" .pid): left running by an earlier agent, stopping (pid $p)"
      kill -TERM "$p" 2>/dev/null || true
      if ! until_ok "$step_timeout" eval '! runs_as "$p" "$prog"'; then
        echo "== $prog $(basename "$f" .pid): did not end within ${step_timeout} s, killing (pid $p)"
        kill -KILL "$p" 2>/dev/null || true
        if ! until_ok 10 eval '! runs_as "$p" "$prog"'; then
          echo "FAILED: $prog $(basename "$f" .pid) (pid $p) still runs" >&2
          rc=1
        fi
      fi
    done
  done
  [ -n "$join" ] || stop_one quarncfg-service "$cfg_pid" quarncfg-service TERM || rc=1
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
    local table id type n
    table=$(ctl agent-status </dev/null 2>/dev/null) || true
    [ -z "$table" ] || echo "$table"
    while read -r id type n; do
      [ -n "$id" ] || continue
      echo "$type $id: disabled after $n hard failures in a row (the agent starts it no more); read $(disabled_logs "$type" "$id");" \
        "a start (./run.sh, or scripts/cluster.sh start) restarts the agent, which starts it again"
    done < <(disabled_services "$table")
    # Servers of this host waiting for space (their pid files are here).
    local state wait prog
    while read -r type id state; do
      [ "$state" != ACTIVE ] || continue
      if [ "$type" = NS ]; then prog=quarnns; else prog=quarnos; fi
      wait=$(space_wait_of "$id" "$type" "$prog") || continue
      echo "$(space_wait_line "$type" "$id" "$wait"); it opens by itself once space is freed"
    done < <(awk '$1 == "NS" || $1 == "OS" { print $1, $2, $3 }' <<<"$table")
  fi
}

# The web server again, after gateways were added on other hosts.
web() {
  load_settings
  [ -f "$settings" ] || die "no cluster host in $sysroot"
  alive "$agent_pid" quarn-agent || die "this host's agent does not run: start it first"
  start_nginx
  print_summary
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  web) web ;;
  *) die "usage: scripts/cluster.sh start|stop|status|web" ;;
esac
