#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and fuzz.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  nlohmann-json3-dev libtoml11-dev
  libboost-log-dev libboost-filesystem-dev libboost-thread-dev libboost-system-dev
  libfmt-dev libssl-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev libutf8proc-dev
  bash zsh fish util-linux procps less
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
