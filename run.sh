#!/usr/bin/env bash
# Build and start a one-host cluster on 127.0.0.1 in a folder of its own.
#   ./run.sh          install what is missing, release build, start the cluster
#   ./run.sh stop     stop it (nginx, the agent with its services, the
#                     configuration service); ./run.sh starts it again
#   ./run.sh status   what runs, and any service its agent disabled
# The folder is QUARN_SYSROOT (default build/cluster); the ports and the rest
# are described at the top of scripts/cluster.sh.
set -euo pipefail
cd "$(dirname "$0")"
case "${1:-start}" in
  start)
    scripts/deps.sh run
    scripts/build.sh release
    exec scripts/cluster.sh start
    ;;
  stop | status) exec scripts/cluster.sh "$1" ;;
  *)
    echo "usage: ./run.sh [start|stop|status]" >&2
    exit 2
    ;;
esac
