#!/usr/bin/env bash
# Builds the dev preset (Debug, ASan + UBSan) and runs every test, then says
# how long the build and the test run took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# A sanitized unity batch takes up to about 2 GiB to compile: no more compile
# jobs than that fits in the memory that is free.
mem_jobs=$(awk '/^MemAvailable:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)
build_jobs=$jobs
if [ "${mem_jobs:-0}" -ge 1 ] && [ "$mem_jobs" -lt "$build_jobs" ]; then build_jobs=$mem_jobs; fi
# Let ccache reuse objects between clones in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"

build_s="" test_s="" log=build/dev/ctest-output.log
durations() {
  echo "Durations on $jobs cores ($build_jobs compile jobs): build ${build_s:-stopped}${build_s:+ s}, tests ${test_s:-not run}${test_s:+ s}"
  # ctest's summary stays the closing line.
  if [ -n "$test_s" ]; then grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true; fi
}
trap durations EXIT

start=$SECONDS
cmake --preset dev
cmake --build --preset dev -j "$build_jobs"
build_s=$((SECONDS - start))

start=$SECONDS
status=0
# Test processes spend part of their time waiting on sockets, children and
# timers: two more than the cores keeps the cores busy meanwhile.
ctest --test-dir build/dev --output-on-failure -j "$((jobs + 2))" --timeout 900 | tee "$log" || status=$?
test_s=$((SECONDS - start))
exit "$status"
