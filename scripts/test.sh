#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the fuzz targets briefly over their seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# The suite leaves no process of its own behind: no peer, virtual token or program of this build tree,
# no runuser stopped with its child. Those that were just killed get a few seconds to be reaped.
# Processes of other trees (another checkout's tests beside) are not this run's.
no_leftovers() {
  local left="" tree=$PWD/build
  for _ in $(seq 1 50); do
    left=$(ps -eo pid=,stat=,args= |
      awk -v tree="$tree" 'index($0, tree) && ($2 ~ /^T/ || $3 ~ /\/(r7k[-_][^\/]*|R7KManager|HVMozillaPlugin|test_[a-z_]+|bench_[a-z_]+)$/)') || true
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "processes left behind by the tests:"
  echo "$left"
  return 1
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
no_leftovers

if [ "${R7K_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DR7K_SANITIZE=ON -DR7K_BENCH=OFF \
    -DR7K_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-san -j "$jobs"
  # Real third-party clients are not built with the sanitizers; they run in the first pass only.
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900 -E '^client\.')
  # The channel's stress test again, many times: losses or duplicates show up only now and then.
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     ctest --output-on-failure --timeout 300 -R 'ChannelProcesses\.Stress' --repeat until-fail:10)
  no_leftovers
  bash scripts/fuzz.sh build-san 20
fi
