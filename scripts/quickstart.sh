#!/usr/bin/env bash
# Installs the Debian packages, builds and installs the daemon and the client, puts the
# example resource tree in place when none exists, and starts the daemon in
# the background. Run as root on Debian 12.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh
# Only the two programs: the test suite is most of the build, and
# scripts/run-tests.sh builds it. Configured exactly as that script
# configures the same directory, so it goes on from here instead of
# building these two again.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DVORN_BUILD_BENCH=ON
cmake --build build --target vorn_policy_daemon vorn_policy_cli
cmake --install build

if [ ! -e /etc/vorn-policy-core/resources ]; then
  mkdir -p /etc/vorn-policy-core
  cp -a examples/resources /etc/vorn-policy-core/resources
  echo "installed the example resource tree in /etc/vorn-policy-core/resources"
fi

if pidof vorn_policy_daemon >/dev/null; then
  echo "vorn_policy_daemon is already running (pid $(pidof vorn_policy_daemon))"
  exit 0
fi
nohup /usr/local/sbin/vorn_policy_daemon >/dev/null 2>&1 </dev/null &
for _ in $(seq 1 100); do
  [ -S /run/vorn-policy-core/vorn-policy-core.sock ] && break
  sleep 0.1
done
if [ -S /run/vorn-policy-core/vorn-policy-core.sock ]; then
  echo "vorn_policy_daemon is running (pid $!); socket /run/vorn-policy-core/vorn-policy-core.sock"
  echo "log: /var/log/vorn-policy-core/vorn_policy_daemon.log"
else
  echo "vorn_policy_daemon did not start; see /var/log/vorn-policy-core/vorn_policy_daemon.log" >&2
  exit 1
fi
