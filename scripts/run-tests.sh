#!/usr/bin/env bash
# Runs the whole test suite: the normal build, the same tests built with the
# address and undefined-behaviour sanitizers, and each fuzz target for a short
# fixed time. Installs and builds whatever is missing. Needs root (packages,
# and the black-box test uses a private mount namespace).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
fuzz_seconds=${VORN_FUZZ_SECONDS:-60}

bash scripts/install-deps.sh

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test with address and undefined-behaviour sanitizers (clang)"
# One sanitizer build serves the tests and the fuzz targets: everything is
# compiled with fuzzer coverage, only the fuzz targets link libFuzzer's main.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON \
  -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE blackbox

echo "== fuzz targets (${fuzz_seconds}s each)"
shopt -s nullglob
for target in build-asan/*/*_fuzz; do
  name=$(basename "$target")
  corpus="build-asan/corpus/$name"
  mkdir -p "$corpus"
  extra=()
  # The TOML targets start from the example tree and from small documents
  # whose tables, arrays of tables, dotted keys and inline tables define or
  # extend one another, and know the grammar's tokens, so a short run
  # reaches tables, strings, numbers and the ways they meet at all.
  if [[ $name == toml_* || $name == resource_* ]]; then
    extra=(-dict=vorn_policy_daemon/fuzz/toml.dict)
    i=0
    while IFS= read -r -d '' file; do
      cp "$file" "$corpus/example-$((i++)).toml"
    done < <(find examples/resources -name '*.toml' -print0)
    cp vorn_policy_daemon/fuzz/seeds/toml/*.toml "$corpus/"
  fi
  echo "-- $name"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 "${extra[@]}" "$corpus" \
    2>"build-asan/$name.log" || { tail -50 "build-asan/$name.log"; exit 1; }
  tail -1 "build-asan/$name.log"
done
echo "== all tests passed"
