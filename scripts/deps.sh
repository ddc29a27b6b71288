#!/usr/bin/env bash
# Install the Debian packages the build, the tests or the local cluster need
# and that are missing. Usage: scripts/deps.sh build|test|run|bench
set -euo pipefail

# Every program and Python module a test starts or imports is listed here,
# not left to what a machine happens to have: nginx (the S3 front), s3cmd,
# rclone, boto3 and boto 2 (S3 clients), requests (raw signed requests of the
# client scripts), readelf (binutils: the installed programs' run path).
want=(build-essential binutils cmake ninja-build pkg-config libssl-dev libxml2-dev libjson-c-dev liblz4-dev zlib1g-dev)
case "${1:-build}" in
  test)  want+=(libgtest-dev libgmock-dev nginx python3 python3-boto3 python3-boto python3-requests s3cmd rclone) ;;
  run)   want+=(nginx s3cmd python3-boto3) ;;
  bench) want+=(libbenchmark-dev nginx wrk curl python3 python3-boto3) ;;
esac

# The system users of an installation: quarn (group quarn) owns the
# configuration files; quarns3 (group quarn, so it can read the cluster key)
# runs the S3 gateway. Tests run the tools that switch to them.
ensure_users() {
  [ "$(id -u)" -eq 0 ] || return 0
  getent group quarn >/dev/null || groupadd --system quarn
  id -u quarn >/dev/null 2>&1 || useradd --system --gid quarn --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin quarn
  id -u quarns3 >/dev/null 2>&1 || useradd --system --gid quarn --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin quarns3
}
case "${1:-build}" in
  test|run) ensure_users ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
