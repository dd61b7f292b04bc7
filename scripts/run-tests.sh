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

echo "== build the programs and benchmarks, and test the programs end to end (optimised)"
# -O1 without debug information compiles in half the time of -O2 -g on
# these template-heavy sources; the tests judge behaviour, not speed, and
# the benchmarks are only built here (run them from an -O2 build). The unit
# tests are built and run once, in the sanitizer build below: compiling
# them twice would cost a 2-core machine a quarter of the whole run.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DVORN_BUILD_BENCH=ON >/dev/null
mapfile -t benches < <(ninja -C build -t targets all | sed -n 's/^[a-z_]*\/\([a-z_]*_bench\): .*/\1/p')
cmake --build build -j "$jobs" --target vorn_policy_daemon vorn_policy_cli vorn_policy_cli_completion \
  vp_seqpacket_client "${benches[@]}"
ctest --test-dir build --output-on-failure -j "$jobs" -L blackbox

echo "== build and test with address and undefined-behaviour sanitizers (clang)"
# One sanitizer build serves the tests and the fuzz targets: everything is
# compiled with fuzzer coverage, only the fuzz targets link libFuzzer's main.
# Line tables are all a sanitizer report needs to name file and line.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON \
  -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE blackbox

echo "== fuzz targets (${fuzz_seconds}s each, $jobs at a time)"
# Each target is single-threaded: as many run side by side as there are
# cores, so the fuzzing time per target stays the same for less wall time.
fuzz_one() {
  local target=$1 name corpus extra=() i=0
  name=$(basename "$target")
  corpus="build-asan/corpus/$name"
  mkdir -p "$corpus"
  # The TOML targets start from the example tree and from small documents
  # whose tables, arrays of tables, dotted keys and inline tables define or
  # extend one another, and know the grammar's tokens, so a short run
  # reaches tables, strings, numbers and the ways they meet at all.
  if [[ $name == toml_* || $name == resource_* ]]; then
    extra=(-dict=vorn_policy_daemon/fuzz/toml.dict)
    while IFS= read -r -d '' file; do
      cp "$file" "$corpus/example-$((i++)).toml"
    done < <(find examples/resources -name '*.toml' -print0)
    cp vorn_policy_daemon/fuzz/seeds/toml/*.toml "$corpus/"
  fi
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 "${extra[@]}" "$corpus" \
    2>"build-asan/$name.log"
}
shopt -s nullglob
targets=()
for target in build-asan/*/*_fuzz; do
  [[ -f $target && -x $target ]] && targets+=("$target")  # not the corpus directories
done
failed=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  pids=()
  for target in "${targets[@]:first:jobs}"; do
    fuzz_one "$target" &
    pids+=("$!")
  done
  for n in "${!pids[@]}"; do
    target=${targets[first + n]}
    name=$(basename "$target")
    if wait "${pids[n]}"; then
      echo "-- $name: $(tail -1 "build-asan/$name.log")"
    else
      echo "-- $name FAILED:"
      tail -50 "build-asan/$name.log"
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] || exit 1
echo "== all tests passed"
