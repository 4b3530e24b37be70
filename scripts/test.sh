#!/usr/bin/env bash
# Builds the dev preset (Debug, ASan + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Let ccache reuse objects between clones in other folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --test-dir build/dev --output-on-failure -j "$jobs" --timeout 600
