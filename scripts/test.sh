#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the fuzz targets briefly over their seed corpus.
# R7K_SKIP_SANITIZERS=1 stops after the normal build's tests; R7K_TEST_REGEX=RE runs only the tests
# whose names match RE (ctest -R) in each pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# What the tests leave behind is told apart from what others run beside them (the user's own virtual
# token of this build, another checkout's tests) by two things that only this run's tests get:
# - R7K_TEST_RUN, a mark every process the tests start inherits; a process that still carries it once
#   ctest has ended was left behind. /proc/<pid>/environ is readable for the user's own processes.
# - TMPDIR, a folder of this run, that must be empty after each pass.
# Folders below /dev/shm cannot be given a place of their own (the user's area there has a fixed
# name): those named r7k* that were not there before a pass and are still there after it were left.
run_mark=$$.$(date +%s%N)
run_tmp=$(mktemp -d /tmp/r7k-run.XXXXXX)
chmod 1777 "$run_tmp"  # like /tmp: the tests' other users pass through and make their own folders
trap 'rm -rf -- "$run_tmp"' EXIT
shm_entries() { find /dev/shm -mindepth 1 -maxdepth 1 -name 'r7k*' -printf '%f\n' 2>/dev/null | sort; }

# Runs ctest in build folder $1 with the rest of the arguments, marked and with the run's TMPDIR.
run_ctest() {
  local dir=$1
  shift
  local filter=()
  [ -z "${R7K_TEST_REGEX:-}" ] || filter=(-R "$R7K_TEST_REGEX")
  (cd "$dir" && R7K_TEST_RUN=$run_mark TMPDIR=$run_tmp ctest ${filter[@]+"${filter[@]}"} "$@")
}

# The tests leave no process behind: no peer, virtual token or program, no runuser stopped with its
# child. Those that were just killed get a few seconds to be reaped.
no_leftover_processes() {
  local left="" pids
  for _ in $(seq 1 50); do
    pids=$(grep -l -s -z -x -F "R7K_TEST_RUN=$run_mark" /proc/[0-9]*/environ |
      sed 's|^/proc/\([0-9]*\)/environ$|\1|' | paste -s -d, -) || true
    left=""
    [ -z "$pids" ] || left=$(ps -o pid=,stat=,args= -p "$pids") || true
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "processes left behind by the tests:"
  echo "$left"
  return 1
}

# The tests leave nothing in their TMPDIR and no new r7k* entry in /dev/shm ($1: the entries before).
no_leftover_files() {
  local shm_before=$1 tmp_left shm_new
  tmp_left=$(find "$run_tmp" -mindepth 1 -maxdepth 1)
  shm_new=$(comm -13 <(echo "$shm_before") <(shm_entries))
  [ -z "$tmp_left" ] && [ -z "$shm_new" ] && return 0
  echo "left behind by the tests:"
  [ -z "$tmp_left" ] || echo "$tmp_left"
  [ -z "$shm_new" ] || sed 's|^|/dev/shm/|' <<<"$shm_new"
  return 1
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
shm_before=$(shm_entries)
run_ctest build --output-on-failure -j "$jobs" --timeout 600
no_leftover_processes
no_leftover_files "$shm_before"

if [ "${R7K_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DR7K_SANITIZE=ON -DR7K_BENCH=OFF \
    -DR7K_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-san -j "$jobs"
  shm_before=$(shm_entries)
  # Real third-party clients are not built with the sanitizers; they run in the first pass only.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build-san --output-on-failure -j "$jobs" --timeout 900 -E '^client\.'
  # The channel's stress test again, many times: losses or duplicates show up only now and then.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    run_ctest build-san --output-on-failure --timeout 300 -R 'ChannelProcesses\.Stress' --repeat until-fail:10
  no_leftover_processes
  no_leftover_files "$shm_before"
  bash scripts/fuzz.sh build-san 20
fi
